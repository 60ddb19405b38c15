/*
 * Gives the program's loggers one common output: they share a single distributing sink, which
 * escapes control characters and hands the record to a size-limited file and to stderr. Loggers
 * can be fetched before setup, since handlers attached later reach them through that shared sink.
 * The registry's mutex guards the logger map and changes to the handlers, while the file sink has
 * its own lock for writing. File handlers below a folder can be detached for a while and are
 * rebuilt from their saved settings afterwards.
 */
#include "fendrel/core/logging_setup.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>

namespace fendrel::logging_setup {

namespace fs = std::filesystem;

namespace {

// Upper-case level names (DEBUG, INFO, WARNING, ERROR, CRITICAL), in place
// of spdlog's lower-case ones; log readers match on them.
class GrosseStufe : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace:
      case spdlog::level::debug:
        name = "DEBUG";
        break;
      case spdlog::level::info:
        name = "INFO";
        break;
      case spdlog::level::warn:
        name = "WARNING";
        break;
      case spdlog::level::err:
        name = "ERROR";
        break;
      case spdlog::level::critical:
        name = "CRITICAL";
        break;
      default:
        name = "NOTSET";
        break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<GrosseStufe>();
  }
};

// The custom flag is added before set_pattern, because that call compiles the pattern and must
// already know it.
std::unique_ptr<spdlog::formatter> formatter(std::string_view pattern) {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  f->add_flag<GrosseStufe>('*').set_pattern(std::string(pattern));
  return f;
}

class RotatingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RotatingSink(fs::path file, std::size_t max_bytes, int backups)
      : file_(std::move(file)), max_bytes_(max_bytes), backups_(backups) {
    open();
  }
  ~RotatingSink() override { close(); }

  const fs::path& file() const { return file_; }
  std::size_t max_bytes() const { return max_bytes_; }
  int backups() const { return backups_; }
  // Takes the lock that base_sink holds while sink_it_ runs, so it must not be called from there.
  // Closing twice does no harm, but a later record opens the file again.
  void close() {
    std::lock_guard lock(mutex_);
    if (fp_) std::fclose(fp_);
    fp_ = nullptr;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    // Retries after a close or a failed open; if that fails too, the record is dropped without an
    // error.
    if (!fp_) open();
    if (!fp_) return;
    if (max_bytes_ > 0) {
      // Several processes may append to the same file: look at its real end.
      std::fseek(fp_, 0, SEEK_END);
      long pos = std::ftell(fp_);
      // With a limit of 1000 and 900 bytes in the file, a record of 100 rotates first and one of
      // 99 still fits. An empty file is not rotated, so a record larger than the limit is written
      // whole.
      if (pos > 0 && static_cast<std::size_t>(pos) + buf.size() >= max_bytes_) {
        rotate();
        if (!fp_) return;
      }
    }
    std::fwrite(buf.data(), 1, buf.size(), fp_);
    // Flushed per record so that other processes measuring the file's end see it.
    std::fflush(fp_);
  }
  void flush_() override {
    if (fp_) std::fflush(fp_);
  }

 private:
  void open() {
    std::error_code ec;
    fs::create_directories(file_.parent_path(), ec);
    // "a" makes writes go to the current end even when other processes append; "e" keeps child
    // programs from inheriting the file.
    fp_ = std::fopen(file_.c_str(), "ae");
  }
  fs::path numbered(int i) const {
    fs::path p = file_;
    p += "." + std::to_string(i);
    return p;
  }
  // Runs under the sink's lock. It works from the highest number down so that no backup is
  // overwritten before it has moved: with three backups, .2 becomes .3, .1 becomes .2 and the file
  // becomes .1. Errors are ignored, and if the last rename fails, logging goes on in the old file.
  void rotate() {
    if (fp_) std::fclose(fp_);
    fp_ = nullptr;
    std::error_code ec;
    if (backups_ > 0) {
      for (int i = backups_ - 1; i >= 1; --i) {
        if (fs::exists(numbered(i), ec)) {
          fs::remove(numbered(i + 1), ec);
          fs::rename(numbered(i), numbered(i + 1), ec);
        }
      }
      fs::remove(numbered(1), ec);
      fs::rename(file_, numbered(1), ec);
    } else {
      // Without backups the old content is discarded.
      fs::resize_file(file_, 0, ec);
    }
    open();
  }

  fs::path file_;
  std::size_t max_bytes_;
  int backups_;
  std::FILE* fp_ = nullptr;
};

// Logged values come from outside (a file name may hold a line break): control
// characters are written as escapes, so one record stays one line and no
// value can forge a line of its own.
class Entschaerft final : public spdlog::sinks::dist_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view text(msg.payload.data(), msg.payload.size());
    auto steuer = [](char c) {
      // Without the cast, UTF-8 bytes from 0x80 up could be negative and count as control
      // characters.
      auto u = static_cast<unsigned char>(c);
      return u < 0x20 || u == 0x7f;
    };
    if (std::none_of(text.begin(), text.end(), steuer)) {
      dist_sink::sink_it_(msg);
      return;
    }
    std::string sicher;
    sicher.reserve(text.size() + 8);
    for (char c : text) {
      if (!steuer(c)) {
        sicher += c;
      } else if (c == '\n') {
        sicher += "\\n";
      } else if (c == '\r') {
        sicher += "\\r";
      } else if (c == '\t') {
        sicher += "\\t";
      } else {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
        sicher += buf;
      }
    }
    // The copy keeps level, time and logger name; its payload only points into the escaped string,
    // which must outlive the call below.
    spdlog::details::log_msg kopie(msg);
    kopie.payload = spdlog::string_view_t(sicher.data(), sicher.size());
    dist_sink::sink_it_(kopie);
  }
};

struct Registry {
  std::mutex mutex;
  std::shared_ptr<Entschaerft> root_sinks = std::make_shared<Entschaerft>();
  std::map<std::string, Logger, std::less<>> loggers;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: loggers may be used during exit
  return *r;
}

std::shared_ptr<spdlog::sinks::sink> file_sink(const fs::path& file, std::size_t max_bytes,
                                               int backups, spdlog::level::level_enum level) {
  auto sink = std::make_shared<RotatingSink>(file, max_bytes, backups);
  sink->set_formatter(formatter(FILE_PATTERN));
  sink->set_level(level);
  return sink;
}

}  // namespace

std::shared_ptr<spdlog::sinks::sink> rotierende_datei(const fs::path& file, std::size_t max_bytes,
                                                      int backups) {
  auto sink = std::make_shared<RotatingSink>(file, max_bytes, backups);
  sink->set_formatter(formatter(FILE_PATTERN));
  return sink;
}

Logger get_logger(std::string_view name) {
  std::string full(ROOT);
  if (!name.empty()) {
    full += ".";
    full += name;
  }
  auto& r = registry();
  // Held over search and insertion, so two threads asking for the same name get the same logger.
  std::lock_guard lock(r.mutex);
  if (auto it = r.loggers.find(full); it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(full, r.root_sinks);
  // Debug and above pass here; the handlers' own levels decide what is written.
  logger->set_level(spdlog::level::debug);
  return r.loggers.emplace(full, logger).first->second;
}

bool eingerichtet() { return !registry().root_sinks->sinks().empty(); }

void setup_logging(const fs::path& logs_dir, bool verbose) {
  std::error_code ec;
  fs::create_directories(logs_dir, ec);
  // Whatever still logs through spdlog's default logger (a library, a stray
  // call) goes through the same handlers as the program's own loggers.
  spdlog::set_default_logger(get_logger(""));
  auto& r = registry();
  // Locked only after get_logger has returned, since that locks the same non-recursive mutex.
  std::lock_guard lock(r.mutex);
  // Later calls keep the existing handlers, so their folder and verbosity have no effect until
  // handler_entfernen has run.
  if (!r.root_sinks->sinks().empty()) return;
  r.root_sinks->add_sink(file_sink(logs_dir / "processing.log", MAX_BYTES, BACKUP_COUNT,
                                   verbose ? spdlog::level::debug : spdlog::level::info));
  auto console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  console->set_formatter(formatter(CONSOLE_PATTERN));
  console->set_level(verbose ? spdlog::level::info : spdlog::level::warn);
  r.root_sinks->add_sink(console);
}

void handler_entfernen() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  for (auto& s : r.root_sinks->sinks())
    if (auto* f = dynamic_cast<RotatingSink*>(s.get())) f->close();
  r.root_sinks->set_sinks({});
}

namespace {
fs::path aufgeloest(const fs::path& p) {
  std::error_code ec;
  // Resolves links in the part that exists and accepts a missing rest.
  fs::path q = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : q;
}
bool liegt_unter(const fs::path& file, const fs::path& folder) {
  // For /a/logs/x.log, folder /a gives logs/x.log and counts as below; folder /a/b gives
  // ../logs/x.log and does not.
  fs::path rel = aufgeloest(file).lexically_relative(aufgeloest(folder));
  return !rel.empty() && *rel.begin() != "..";
}
}  // namespace

DateiprotokollPausiert::DateiprotokollPausiert(const fs::path& folder) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // Iterates over a copy, because remove_sink changes the original list; the copy also keeps the
  // sink alive for the close.
  for (auto& s : std::vector(r.root_sinks->sinks())) {
    auto* f = dynamic_cast<RotatingSink*>(s.get());
    if (!f || !liegt_unter(f->file(), folder)) continue;
    entfernt_.push_back({f->file(), f->max_bytes(), f->backups(), s->level()});
    // Detached before closing, as a record arriving in between would reopen the file.
    r.root_sinks->remove_sink(s);
    f->close();
  }
}

DateiprotokollPausiert::~DateiprotokollPausiert() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  for (const auto& e : entfernt_) {
    // An exception leaving a destructor would end the program; caught here, it costs one handler
    // and the others are still restored.
    try {
      r.root_sinks->add_sink(file_sink(e.file, e.max_bytes, e.backups, e.level));
    } catch (...) {
    }
  }
}

}  // namespace fendrel::logging_setup
