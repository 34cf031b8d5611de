// Helpers of the host's tests: running sorvane-host as a program (temporary folders and files
// come from the shared temp_files.h).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "temp_files.h"

namespace hosttest
{

struct ProgramRun
{
	int status = -1;     // exit status; -1 when the program did not exit (a signal)
	std::string out;     // stdout and stderr
};

inline ProgramRun Finish(pid_t pid, int readFd, std::string out)
{
	ProgramRun r;
	r.out = std::move(out);
	char buf[4096];
	ssize_t n;
	while ((n = read(readFd, buf, sizeof(buf))) > 0)
		r.out.append(buf, static_cast<size_t>(n));
	close(readFd);
	int st = 0;
	waitpid(pid, &st, 0);
	r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
	return r;
}

// Starts the program with these arguments (no shell), its stdout and stderr on the pipe. The stop
// signals reach it as they would from a terminal, whatever the test runner ignores; `ignored`
// is ignored in it (as nohup does for SIGHUP).
inline pid_t Start(const std::string& program, const std::vector<std::string>& args, int* readFd, int ignored = 0)
{
	int fds[2];
	if (pipe(fds) != 0)
		return -1;
	const pid_t pid = fork();
	if (pid == 0)
	{
		sigset_t none;
		sigemptyset(&none);
		sigprocmask(SIG_SETMASK, &none, nullptr);
		for (const int s : {SIGINT, SIGTERM, SIGHUP})
			signal(s, s == ignored ? SIG_IGN : SIG_DFL);
		dup2(fds[1], STDOUT_FILENO);
		dup2(fds[1], STDERR_FILENO);
		close(fds[0]);
		close(fds[1]);
		std::vector<char*> argv;
		argv.push_back(const_cast<char*>(program.c_str()));
		for (const std::string& a : args)
			argv.push_back(const_cast<char*>(a.c_str()));
		argv.push_back(nullptr);
		execv(program.c_str(), argv.data());
		_exit(127);
	}
	close(fds[1]);
	*readFd = fds[0];
	return pid;
}

inline ProgramRun Run(const std::string& program, const std::vector<std::string>& args)
{
	int fd = -1;
	const pid_t pid = Start(program, args, &fd);
	if (pid < 0)
		return ProgramRun();
	return Finish(pid, fd, std::string());
}

// Runs the program and sends it the signal once its output holds `after`.
inline ProgramRun RunAndInterrupt(const std::string& program, const std::vector<std::string>& args, const std::string& after, int signal = SIGINT,
	int ignored = 0)
{
	int fd = -1;
	const pid_t pid = Start(program, args, &fd, ignored);
	if (pid < 0)
		return ProgramRun();
	std::string out;
	char buf[4096];
	ssize_t n;
	while (out.find(after) == std::string::npos && (n = read(fd, buf, sizeof(buf))) > 0)
		out.append(buf, static_cast<size_t>(n));
	kill(pid, signal);
	return Finish(pid, fd, std::move(out));
}

} // namespace hosttest
