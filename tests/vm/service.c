/* A recorder's service for the VM (daemon, core, postgres): runs until a
 * signal ends it, under its own name so that pidof and killall find it;
 * postgres keeps its pid file while it runs, as the database does. */
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static const char kPidFile[] = "/var/fs_disk/database/postmaster.pid";

static void stop(int sig)
{
	(void)sig;
	unlink(kPidFile);
	_exit(0);
}

int main(int argc, char **argv)
{
	const char *name = strrchr(argv[0], '/') ? strrchr(argv[0], '/') + 1 : argv[0];

	(void)argc;
	/* Started in the background by a shell, which ignores SIGINT and
	 * SIGQUIT for it. */
	signal(SIGINT, SIG_DFL);
	signal(SIGQUIT, SIG_DFL);
	if (strcmp(name, "postgres") == 0) {
		FILE *f = fopen(kPidFile, "w");

		if (f) {
			fprintf(f, "%d\n/var/fs_disk/database\n", (int)getpid());
			fclose(f);
		}
		signal(SIGTERM, stop);
		signal(SIGINT, stop);
		signal(SIGQUIT, stop);
	}
	for (;;)
		pause();
}
