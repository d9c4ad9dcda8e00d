#pragma once
// The update worker thread, the watch loop and the temporary-file clean-ups.

#include "app/request.h"

using WorkerFunction = void* (*)(void*);

// Starts fn(req) on a detached thread. 0, or -1.
int StartWorker(WorkerFunction fn, UpdateRequest* req);

// The worker; its outcome is reported through the status block only.
void* UPDATE_LoadUpdate(void* request);

// Polls the status block once a second: 0, the worker's error, or -10 stalled.
int WatchUpdate();

// "rm -rf /tmp/Program.bin /tmp/psResult"; results ignored.
void CleanTemp();
// CleanTemp, then "rm -rf /tmp/update_rate.log".
void CleanTempAndRate();
