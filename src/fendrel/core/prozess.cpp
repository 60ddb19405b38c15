/*
 * Starts child processes and collects their output and exit status. Both ausfuehren and starten go
 * through spawn, which returns the pid and the read ends of the requested pipes. ausfuehren drains
 * the pipes to their end and then waits for the child, with one deadline spanning both phases;
 * starten wraps the same values in a Prozess that is polled, awaited or signalled later. A child
 * can be reaped only once, so Prozess keeps the return code in rc_ and looks there before it uses
 * the pid again.
 */
#include "fendrel/core/prozess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace fendrel::prozess {

using namespace std::chrono;

StartFehler::StartFehler(const std::string& command, int error)
    : ProzessFehler("Programm nicht startbar: " + command + ": " + std::strerror(error)),
      errno_(error) {}

Zeitueberschreitung::Zeitueberschreitung(const std::string& command, milliseconds limit_,
                                         std::string out, std::string err)
    : ProzessFehler("Zeitlimit von " + std::to_string(limit_.count()) +
                    " ms überschritten: " + command),
      limit(limit_),
      stdout_text(std::move(out)),
      stderr_text(std::move(err)) {}

namespace {

// Exit code 3 gives 3, death by SIGKILL gives -9. A status of 0, which the wait helpers set when
// the child was reaped elsewhere, reads as exit code 0.
int rc_aus_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

struct Spawned {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

// Resets the caller's variable to -1, so overlapping clean-up paths can close the same descriptor
// twice without hitting a reused number.
void schliessen(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Spawned spawn(const std::vector<std::string>& argv, const Optionen& opt) {
  if (argv.empty()) throw ProzessFehler("Kein Programm angegeben");
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  auto aufraeumen = [&] {
    for (int* fd : {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1]}) schliessen(*fd);
  };
  // Without O_CLOEXEC another child started meanwhile would inherit the write end and hold the
  // pipe open. The dup2 onto 1 or 2 clears the flag for the copy the child needs.
  if (!opt.protokolldatei && opt.standardausgabe == Ausgabe::erfassen && ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    aufraeumen();
    throw StartFehler(argv[0], errno);
  }
  if (!opt.protokolldatei && opt.fehlerausgabe == Ausgabe::erfassen && ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    // out_pipe may be open by now, and closing it can overwrite errno.
    int e = errno;
    aufraeumen();
    throw StartFehler(argv[0], e);
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // For erben no action is added, so the child simply inherits our stream.
  auto ziel = [&](Ausgabe a, int pipe_w, int fd) {
    if (a == Ausgabe::erfassen)
      posix_spawn_file_actions_adddup2(&fa, pipe_w, fd);
    else if (a == Ausgabe::verwerfen)
      posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", O_WRONLY, 0);
  };
  if (opt.protokolldatei) {
    posix_spawn_file_actions_addopen(&fa, 1, opt.protokolldatei->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Descriptor 1 must already be the log file here. Both streams then share one open file, and
    // their output lands in it in the order written.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  } else {
    ziel(opt.standardausgabe, out_pipe[1], 1);
    ziel(opt.fehlerausgabe, err_pipe[1], 2);
  }
  // File actions run in the order added, so a relative log path above still resolves against our
  // own folder.
  if (opt.arbeitsordner) posix_spawn_file_actions_addchdir_np(&fa, opt.arbeitsordner->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling, whatever we changed.
  sigset_t alle;
  sigfillset(&alle);
  sigset_t keine;
  sigemptyset(&keine);
  posix_spawnattr_setsigdefault(&attr, &alle);
  // A blocked signal stays blocked across exec; without the empty mask the child could inherit a
  // blocked SIGTERM and not react to beenden.
  posix_spawnattr_setsigmask(&attr, &keine);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (opt.neue_sitzung) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // Only pointers are stored: the strings in argv and opt.umgebung must stay unchanged until
  // posix_spawnp returns.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // The child's environment: ours, with the requested entries replacing or added.
  std::vector<char*> env;
  if (!opt.umgebung.empty()) {
    // Compares names only: "LANG=C" yields "LANG", and an entry without "=" counts as a name in
    // full.
    auto name_von = [](std::string_view e) { return e.substr(0, e.find('=')); };
    for (char** e = environ; e && *e; ++e) {
      std::string_view eintrag(*e);
      bool ersetzt = false;
      for (const auto& neu : opt.umgebung)
        if (name_von(neu) == name_von(eintrag)) ersetzt = true;
      if (!ersetzt) env.push_back(*e);
    }
    for (const auto& neu : opt.umgebung) env.push_back(const_cast<char*>(neu.c_str()));
    env.push_back(nullptr);
  }

  pid_t pid = -1;
  // posix_spawnp returns the error number instead of setting errno, hence rc goes into
  // StartFehler.
  int rc = ::posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, args.data(),
                          opt.umgebung.empty() ? environ : env.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // Our copies of the write ends have to go, or reading would never reach end of file even after
  // the child has ended.
  schliessen(out_pipe[1]);
  schliessen(err_pipe[1]);
  if (rc != 0) {
    aufraeumen();
    throw StartFehler(argv[0], rc);
  }
  return {pid, out_pipe[0], err_pipe[0]};
}

// Reaps the child if it has ended: true when it did (status set); an error
// other than EINTR means another waiter reaped it already.
bool geerntet(pid_t pid, int& status) {
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r == 0) return false;
    if (errno != EINTR) {
      status = 0;
      return true;
    }
  }
}

// Waits for the child up to the deadline; true when it ended (status set).
// With a deadline the child's pidfd becomes readable the moment it ends, so
// a run of a few milliseconds is noticed at once; kernels before 5.3 have
// none, and there the wait polls at pauses growing up to 20 ms.
bool warten_bis(pid_t pid, std::optional<steady_clock::time_point> frist, int& status) {
  if (!frist) {
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) {
        status = 0;
        return true;  // already reaped elsewhere
      }
    }
    return true;
  }
#ifdef SYS_pidfd_open
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  int pidfd = -1;
#endif
  if (pidfd >= 0) {
    bool geendet = false;
    // The child is asked before the clock, so one that ended just at the deadline still counts as
    // ended. The result of poll is not needed, as the next round asks again.
    while (!(geendet = geerntet(pid, status))) {
      // Rounded up: with 0.4 ms left, rounding down would give 0 and end the wait early.
      auto rest = ceil<milliseconds>(*frist - steady_clock::now()).count();
      if (rest <= 0) break;
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(rest, 1 << 30)));
    }
    ::close(pidfd);
    return geendet;
  }
  // Pauses run 0.2, 0.4, 0.8 ms and so on to 12.8 ms, then stay at 20 ms.
  auto pause = microseconds(200);
  while (!geerntet(pid, status)) {
    if (steady_clock::now() >= *frist) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min<microseconds>(pause * 2, milliseconds(20));
  }
  return true;
}

// SIGKILL cannot be caught, so the blocking wait afterwards is normally short. Only this child is
// killed, not processes it started itself.
void toeten_und_ernten(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Error texts get the program name alone; the arguments stay out of them.
std::string befehl_text(const std::vector<std::string>& argv) {
  return argv.empty() ? std::string() : argv[0];
}

}  // namespace

Ergebnis ausfuehren(const std::vector<std::string>& argv, const Optionen& opt) {
  Spawned s = spawn(argv, opt);
  std::optional<steady_clock::time_point> frist;
  if (opt.zeitlimit) frist = steady_clock::now() + *opt.zeitlimit;

  Ergebnis e;
  char buf[65536];
  // Runs until each captured pipe reports its end, not until the child exits: a grandchild holding
  // a write end keeps the loop going. With nothing captured it is skipped.
  while (s.out >= 0 || s.err >= 0) {
    pollfd fds[2];
    nfds_t n = 0;
    if (s.out >= 0) fds[n++] = {s.out, POLLIN, 0};
    if (s.err >= 0) fds[n++] = {s.err, POLLIN, 0};
    int wartezeit = -1;
    if (frist) {
      auto rest = duration_cast<milliseconds>(*frist - steady_clock::now()).count();
      wartezeit = rest > 0 ? static_cast<int>(std::min<long long>(rest, 1 << 30)) : 0;
    }
    int r = ::poll(fds, n, wartezeit);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Zero means the time ran out, which needs a limit, so opt.zeitlimit is set here. The child is
    // reaped before the throw because nobody holds its pid afterwards.
    if (r == 0) {
      toeten_und_ernten(s.pid);
      schliessen(s.out);
      schliessen(s.err);
      throw Zeitueberschreitung(befehl_text(argv), *opt.zeitlimit, std::move(e.stdout_text),
                                std::move(e.stderr_text));
    }
    for (nfds_t i = 0; i < n; ++i) {
      // A closed pipe may report POLLHUP without POLLIN. It must still be read, since only the
      // read returning 0 closes it and ends the loop.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      bool ist_out = fds[i].fd == s.out;
      if (got <= 0) {
        schliessen(ist_out ? s.out : s.err);
      } else {
        (ist_out ? e.stdout_text : e.stderr_text).append(buf, static_cast<size_t>(got));
      }
    }
  }
  schliessen(s.out);
  schliessen(s.err);
  int status = 0;
  // A child can close its output and go on running, so the remaining time applies here too.
  if (!warten_bis(s.pid, frist, status)) {
    toeten_und_ernten(s.pid);
    throw Zeitueberschreitung(befehl_text(argv), *opt.zeitlimit, std::move(e.stdout_text),
                              std::move(e.stderr_text));
  }
  e.returncode = rc_aus_status(status);
  return e;
}

// The Prozess takes over the pid and both descriptors. opt.zeitlimit is not consulted on this
// path; warten takes its own limit.
Prozess starten(const std::vector<std::string>& argv, Optionen optionen) {
  Spawned s = spawn(argv, optionen);
  return Prozess(s.pid, s.out, s.err, befehl_text(argv));
}

Prozess::Prozess(pid_t pid, int out_fd, int err_fd, std::string command)
    : pid_(pid), out_fd_(out_fd), err_fd_(err_fd), command_(std::move(command)) {}

Prozess::Prozess(Prozess&& o) noexcept
    : pid_(o.pid_),
      out_fd_(o.out_fd_),
      err_fd_(o.err_fd_),
      command_(std::move(o.command_)),
      rc_(o.rc_) {
  // Exactly one object may reap the child and close the pipes; with -1 the source's destructor
  // does neither.
  o.pid_ = -1;
  o.out_fd_ = -1;
  o.err_fd_ = -1;
}

Prozess::~Prozess() {
  schliessen(out_fd_);
  schliessen(err_fd_);
  // With rc_ set the pid is already reaped and may belong to another process, so it is left alone.
  if (pid_ > 0 && !rc_) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      pid_t pid = pid_;
      // The thread outlives this object, so it captures a copy of the pid and not this.
      std::thread([pid] {
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    }
  }
}

// Empty while the child runs. The first success reaps it and fills rc_, which answers later calls.
std::optional<int> Prozess::abfragen() {
  if (rc_ || pid_ <= 0) return rc_;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) rc_ = rc_aus_status(status);
  return rc_;
}

int Prozess::warten(std::optional<milliseconds> zeitlimit) {
  if (rc_) return *rc_;
  if (pid_ <= 0) throw ProzessFehler("Kein laufender Prozess");  // moved from: never waitpid(-1)
  std::optional<steady_clock::time_point> frist;
  if (zeitlimit) frist = steady_clock::now() + *zeitlimit;
  int status = 0;
  if (!warten_bis(pid_, frist, status)) {
    toeten_und_ernten(pid_);
    // Recorded before the throw, so later calls and the destructor do not wait for the reaped pid
    // again.
    rc_ = -SIGKILL;
    throw Zeitueberschreitung(command_, *zeitlimit, {}, {});
  }
  rc_ = rc_aus_status(status);
  return *rc_;
}

void Prozess::beenden() {
  // abfragen comes first so that no signal goes to a pid already released. The test is whether a
  // code exists, so exit code 0 also counts as ended.
  if (pid_ > 0 && !abfragen()) ::kill(pid_, SIGTERM);
}

void Prozess::toeten() {
  if (pid_ > 0 && !abfragen()) ::kill(pid_, SIGKILL);
}

// Works on a copy. On Windows unset flags become CREATE_NO_WINDOW and other bits are kept; with
// CREATE_NEW_CONSOLE or DETACHED_PROCESS, or on another platform, the copy is returned unchanged.
StartArgumente ohne_fenster(const StartArgumente& argumente, Plattform plattform) {
  StartArgumente kopie = argumente;
#ifdef _WIN32
  bool windows = plattform != Plattform::andere;
#else
  bool windows = plattform == Plattform::windows;
#endif
  if (!windows) return kopie;
  unsigned flags = kopie.creationflags.value_or(0);
  if (flags & (CREATE_NEW_CONSOLE | DETACHED_PROCESS)) return kopie;
  kopie.creationflags = flags | CREATE_NO_WINDOW;
  return kopie;
}

}  // namespace fendrel::prozess
