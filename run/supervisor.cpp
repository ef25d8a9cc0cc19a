// SPDX-License-Identifier: MIT
#include "run/supervisor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace crate_warden::run {
namespace {

using Clock = std::chrono::steady_clock;

// Tells the child that the parent answered the caller by itself (listenToParent).
constexpr int kAnsweredSignal = SIGUSR1;
// The child's parent-death signal (listenToParent).
constexpr int kParentGoneSignal = SIGUSR2;
// How long the parent waits for the child to take that signal: kSupervisorGrace and this stay
// within the second after the deadline.
constexpr std::chrono::milliseconds kAckWait{150};

volatile std::sig_atomic_t childPid = 0;
// The last termination signal the parent passed on; 0 while none came.
volatile std::sig_atomic_t passedOn = 0;

// How long after its limit the parent still tries a write to the caller: the answer's line
// goes out unless the caller's stream is full.
constexpr std::chrono::milliseconds kWriteGrace{100};
// The alarm that interrupts a write the caller's full pipe blocks, so that the parent sees its
// limit pass (its handlers do nothing and have no SA_RESTART).
constexpr std::chrono::milliseconds kAlarmEvery{50};

// The child's side of the two signals: a thread of its own that waits for them and touches no
// filesystem, so it takes them while the kernel holds every other thread. (A signal sent to a
// process goes to one of its threads that does not block it, a held one too, where it would
// wait; every other thread of the child blocks both.)
//   kAnsweredSignal: the parent answered the caller by itself. The child lets go of the
//     caller's streams (/dev/null in their place), says so on ack, and no longer dies with the
//     parent: it goes on with its end (the deadline stopped the run), which removes its
//     temporary files once the storage answers, and then exits.
//   kParentGoneSignal: the child's parent-death signal. The child dies with the parent unless
//     it was told first. (A parent-death signal is a setting of the thread that asked for it,
//     which another thread cannot take back; so the child handles it.)
void listenToParent(int devNull, int ack) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, kAnsweredSignal);
  sigaddset(&set, kParentGoneSignal);
  bool answered = false;
  for (;;) {
    const int sig = ::sigwaitinfo(&set, nullptr);
    if (sig == kAnsweredSignal && !answered) {
      answered = true;
      if (devNull >= 0) {
        ::dup2(devNull, STDOUT_FILENO);
        ::dup2(devNull, STDERR_FILENO);
      }
      const char a = 'a';
      (void)!::write(ack, &a, 1);
    } else if (sig == kParentGoneSignal && !answered) {
      ::kill(::getpid(), SIGKILL);
    }
  }
}

void forwardSignal(int sig) {
  const int saved = errno;
  passedOn = sig;
  if (childPid > 0) ::kill(static_cast<pid_t>(childPid), sig);
  errno = saved;
}

void interruptOnly(int) {}

// A stream whose reader waits until every writer has closed it.
bool readerWaitsForAllWriters(int fd) {
  struct ::stat st {};
  return ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

// One of the child's output streams, relayed to the caller's.
struct Relay {
  int from = -1;                             // the read end of the child's pipe; -1 once it ended
  int to = -1;                               // the caller's stream
  const Clock::time_point* limit = nullptr;  // no write to the caller waits past it

  // Moves what is there now; at the end of the stream (or when the caller's side fails) the
  // pipe is closed, so that the child's next write fails as it would on the caller's stream.
  void pump() {
    char buf[65536];
    while (from >= 0) {
      ssize_t n = ::read(from, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0) {
        end();
        return;
      }
      std::string_view rest(buf, static_cast<std::size_t>(n));
      while (!rest.empty()) {
        ssize_t w = ::write(to, rest.data(), rest.size());
        if (w < 0 && errno == EINTR && (limit == nullptr || Clock::now() < *limit)) continue;
        if (w <= 0) {
          end();
          return;
        }
        rest.remove_prefix(static_cast<std::size_t>(w));
      }
    }
  }
  void end() {
    ::close(from);
    from = -1;
  }
};

// The child's result: its message bytes as they come, and the decoded status and line.
struct ResultFeed {
  int from = -1;
  std::string buf;
  bool have = false;
  exitStat status = 0;
  std::string line;

  void pump() {
    char chunk[4096];
    while (from >= 0 && !have) {
      ssize_t n = ::read(from, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0) {
        ::close(from);
        from = -1;
        return;
      }
      buf.append(chunk, static_cast<std::size_t>(n));
      have = decodeResult(buf, status, line);
    }
  }
};

[[noreturn]] void mirrorEnd(int wstatus) {
  if (WIFSIGNALED(wstatus)) {
    const int sig = WTERMSIG(wstatus);
    std::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
  }
  ::_exit(WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : StatUnknown);
}

// Waits, at most kAckWait, for the child to say that it took kAnsweredSignal.
bool awaitAck(int ackFd) {
  const auto until = Clock::now() + kAckWait;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{ackFd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) > 0) {
      char c;
      if (::read(ackFd, &c, 1) == 1) return true;
      if (p.revents & (POLLHUP | POLLERR)) return false;  // the child has gone meanwhile
    }
  }
}

// A termination signal, and the alarm: neither restarts a write or a wait it interrupts, so a
// write to a caller who does not read (a full pipe) cannot hold the parent past its limit.
void takeSignals() {
  std::vector<int> all(std::begin(kEndSignals), std::end(kEndSignals));
  for (int sig : all) {
    struct sigaction sa {};
    sa.sa_handler = forwardSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ::sigaction(sig, &sa, nullptr);
  }
  struct sigaction alarm {};
  alarm.sa_handler = interruptOnly;
  sigemptyset(&alarm.sa_mask);
  ::sigaction(SIGALRM, &alarm, nullptr);
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(kAlarmEvery).count();
  const itimerval every{{0, us}, {0, us}};
  ::setitimer(ITIMER_REAL, &every, nullptr);
  unblockEndSignals();
}

[[noreturn]] void superviseChild(pid_t child, Relay out, Relay err, ResultFeed result, int ackFd,
                                 Clock::time_point hardEnd, exitStat status, const DeadlineMessage& message) {
  // The limit of every write to the caller: a while after the answer is due.
  Clock::time_point writeLimit = hardEnd + kWriteGrace;
  out.limit = &writeLimit;
  err.limit = &writeLimit;
  int signalSeen = 0;
  takeSignals();
  auto drain = [&] {
    out.pump();
    err.pump();
  };
  for (;;) {
    std::vector<pollfd> fds;
    for (int fd : {out.from, err.from, result.have ? -1 : result.from})
      if (fd >= 0) fds.push_back({fd, POLLIN, 0});
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(hardEnd - Clock::now());
    const int wait = static_cast<int>(std::clamp<long long>(left.count(), 0, 20));
    if (!fds.empty()) {
      (void)::poll(fds.data(), fds.size(), wait);
    } else {
      ::usleep(static_cast<useconds_t>(wait) * 1000);
    }
    drain();
    if (!result.have) {
      result.pump();
      if (result.have) {
        // The child flushed what it printed before it sent the line: all of it is in the pipes.
        drain();
        writeResultLine(result.line, writeLimit);
      }
    }
    if (const int sig = passedOn; sig != 0 && signalSeen == 0) {
      // The child ends in order, as at its deadline; if it does not answer in time (the kernel
      // holds it), the parent answers for it as it would at the deadline.
      signalSeen = sig;
      hardEnd = std::min(hardEnd, Clock::now() + kSupervisorGrace);
      writeLimit = hardEnd + kWriteGrace;
    }
    int wstatus = 0;
    pid_t r = ::waitpid(child, &wstatus, WNOHANG);
    if (r == child) {
      // Every writer has gone: the pipes end after what they still hold.
      for (Relay* rl : {&out, &err}) {
        if (rl->from >= 0) {
          ::fcntl(rl->from, F_SETFL, ::fcntl(rl->from, F_GETFL) & ~O_NONBLOCK);
          rl->pump();
        }
      }
      if (!result.have) {
        result.pump();
        if (result.have) writeResultLine(result.line, writeLimit);
      }
      if (result.have && WIFEXITED(wstatus)) ::_exit(result.status);
      mirrorEnd(wstatus);
    }
    if (Clock::now() >= hardEnd) {
      // The child is held (in the kernel, or on storage that its end touched). A SIGKILL would
      // not free a thread that the kernel holds, and the child would die when the storage
      // answers, leaving its temporary files behind. So it is told that the caller has its
      // answer: it lets go of the caller's streams and finishes its end by itself, which starts
      // no new work (the deadline stopped the run). Only a child that does not take the signal
      // (it could not start its listening thread) and has not answered is killed.
      ::kill(child, kAnsweredSignal);
      if (!awaitAck(ackFd) && !result.have) ::kill(child, SIGKILL);
      drain();
      if (result.have) ::_exit(result.status);
      if (signalSeen != 0) {
        writeResultLine(resultLine(StatUnknown, stoppedMessage(signalSeen, resultText(phase()))) + '\n',
                        writeLimit);
        ::_exit(StatUnknown);
      }
      writeResultLine(resultLine(status, message(phase())) + '\n', writeLimit);
      ::_exit(status);
    }
  }
}

}  // namespace

void superviseRun(Clock::time_point deadline, exitStat status, const DeadlineMessage& message) {
  std::fflush(nullptr);  // nothing buffered is written twice
  sharePhase();
  int resultPipe[2];
  if (::pipe2(resultPipe, O_CLOEXEC) != 0) return;
  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  const bool relayOut = readerWaitsForAllWriters(STDOUT_FILENO);
  const bool relayErr = readerWaitsForAllWriters(STDERR_FILENO);
  auto closePair = [](int(&p)[2]) {
    for (int& fd : p) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  };
  int ackPipe[2] = {-1, -1};
  if ((relayOut && ::pipe2(outPipe, O_CLOEXEC) != 0) || (relayErr && ::pipe2(errPipe, O_CLOEXEC) != 0) ||
      ::pipe2(ackPipe, O_CLOEXEC) != 0) {
    closePair(outPipe);
    closePair(errPipe);
    closePair(ackPipe);
    closePair(resultPipe);
    return;
  }
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC | O_NOCTTY);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    closePair(outPipe);
    closePair(errPipe);
    closePair(ackPipe);
    closePair(resultPipe);
    if (devNull >= 0) ::close(devNull);
    return;
  }
  if (pid == 0) {
    ::close(ackPipe[0]);
    sigset_t both;
    sigemptyset(&both);
    sigaddset(&both, kAnsweredSignal);
    sigaddset(&both, kParentGoneSignal);
    ::pthread_sigmask(SIG_BLOCK, &both, nullptr);  // in every thread started from here on
    // The work goes on here; until the caller has its answer it must not outlive the parent
    // that answers for it.
    int deathSignal = kParentGoneSignal;
    try {
      std::thread(listenToParent, devNull, ackPipe[1]).detach();
    } catch (...) {
      ::pthread_sigmask(SIG_UNBLOCK, &both, nullptr);  // the default action: it ends the child
      deathSignal = SIGKILL;
    }
    ::prctl(PR_SET_PDEATHSIG, deathSignal);
    if (::getppid() != parent) ::_exit(StatUnknown);
    if (relayOut) ::dup2(outPipe[1], STDOUT_FILENO);
    if (relayErr) ::dup2(errPipe[1], STDERR_FILENO);
    closePair(outPipe);
    closePair(errPipe);
    ::close(resultPipe[0]);
    sendResultsTo(resultPipe[1]);
    return;
  }
  childPid = pid;
  if (devNull >= 0) ::close(devNull);
  ::close(ackPipe[1]);
  Relay out, err;
  if (relayOut) out = Relay{outPipe[0], STDOUT_FILENO};
  if (relayErr) err = Relay{errPipe[0], STDERR_FILENO};
  if (outPipe[1] >= 0) ::close(outPipe[1]);
  if (errPipe[1] >= 0) ::close(errPipe[1]);
  ::close(resultPipe[1]);
  ResultFeed result;
  result.from = resultPipe[0];
  for (int fd : {out.from, err.from, result.from})
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  superviseChild(pid, out, err, std::move(result), ackPipe[0], deadline + kSupervisorGrace, status, message);
}

}  // namespace crate_warden::run
