#!/bin/sh
exec sh ./recorder.sh "$@"
