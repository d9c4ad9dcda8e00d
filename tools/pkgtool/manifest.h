#pragma once
// A release's build settings in one reviewed file (YAML, read by libyaml):
// the same settings as build's options, so that a manifest build and the
// same options on the command line make the same package.

#include <string>
#include <vector>

// The manifest's settings as build's command-line words, its relative paths
// taken from the manifest's folder. false with why when the file cannot be
// read or holds a setting build does not know.
bool PkgManifestArgs(const std::string& path, std::vector<std::string>& args, std::string& why);
