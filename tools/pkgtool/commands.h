#pragma once
// Each of pkgtool's commands from its command line (argv[1] names it):
// its exit status.

int PkgKeygenMain(int argc, char** argv);
int PkgBuildMain(int argc, char** argv);
// info, or verify when verify is set.
int PkgExamineMain(int argc, char** argv, bool verify);
int PkgSignMain(int argc, char** argv);
int PkgLayoutsMain(int argc, char** argv);
int PkgRehearseMain(int argc, char** argv);
