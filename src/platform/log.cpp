#include "platform/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>

#include "platform/json_writer.h"
#include "platform/work_queue.h"

namespace {

struct Logger {
  std::atomic<TNLogLevel> threshold{TNLogLevelInfo};
  std::atomic<uint8_t> echo{1};
  std::atomic<int> fd{-1};
  std::once_flag queueOnce;
  TNSerialQueue* queue = nullptr;  // made once, never destroyed: lines may be queued until exit
};

// Lives for the whole process, like the lines still queued at exit.
Logger& logger() {
  static Logger* instance = new Logger;
  return *instance;
}

void makeQueue(Logger& log) { log.queue = new TNSerialQueue("tarnel.log"); }

// Logging before any TNLogSetup behaves as if it had been set up with no file, info, echo on.
void ensureSetUp(Logger& log) {
  std::call_once(log.queueOnce, [&log] {
    makeQueue(log);
    log.threshold.store(TNLogLevelInfo);
    log.echo.store(1);
  });
}

const char* levelName(TNLogLevel level) {
  switch (level) {
    case TNLogLevelDebug:
      return "debug";
    case TNLogLevelWarn:
      return "warn";
    case TNLogLevelError:
      return "error";
    default:
      return "info";
  }
}

// The text that stands in for a field value that has no JSON form of its own.
std::string describe(const nlohmann::json& value) {
  if (value.is_binary()) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text = "<";
    for (uint8_t byte : value.get_binary()) {
      text.push_back(kDigits[byte >> 4]);
      text.push_back(kDigits[byte & 0x0F]);
    }
    return text + ">";
  }
  if (value.is_number_float()) {
    double number = value.get<double>();
    if (std::isnan(number)) return "nan";
    return number > 0 ? "inf" : "-inf";
  }
  if (value.is_discarded()) return "<discarded>";
  try {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (...) {
    return "<value>";
  }
}

void writeWhole(int fd, const std::string& line) {
  // One write call per output keeps each line whole; the result is deliberately not checked.
  [[maybe_unused]] ssize_t ignored = ::write(fd, line.data(), line.size());
}

}  // namespace

TNLogLevel TNLogLevelFromString(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "debug") return TNLogLevelDebug;
  if (lower == "warn") return TNLogLevelWarn;
  if (lower == "error") return TNLogLevelError;
  return TNLogLevelInfo;
}

void TNLogSetup(const std::optional<std::filesystem::path>& path, TNLogLevel level, bool echo) {
  Logger& log = logger();
  std::call_once(log.queueOnce, makeQueue, log);
  log.threshold.store(level);
  log.echo.store(echo ? 1 : 0);
  if (!path) return;
  int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  int previous = log.fd.exchange(fd);
  // Closed on the log queue, after the lines already queued for it.
  if (previous >= 0) log.queue->async([previous] { ::close(previous); });
}

void TNLogSetLevel(TNLogLevel level) { logger().threshold.store(level); }

bool TNLogWouldWrite(TNLogLevel level) { return level >= logger().threshold.load(); }

void TNLog(TNLogLevel level, std::string_view message, const nlohmann::json& fields) {
  Logger& log = logger();
  if (level < log.threshold.load()) return;
  ensureSetUp(log);

  double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  nlohmann::json line = {{"ts", now}, {"level", levelName(level)}, {"msg", std::string(message)}};
  if (fields.is_object()) {
    for (const auto& [key, value] : fields.items()) {
      line[key] = TNJSONWrite(value) ? value : nlohmann::json(describe(value));
    }
  }
  std::optional<std::string> text = TNJSONWrite(line);
  if (!text) return;
  text->push_back('\n');
  log.queue->async([&log, text = std::move(*text)] {
    if (log.echo.load() == 1) writeWhole(STDERR_FILENO, text);
    int fd = log.fd.load();
    if (fd >= 0) writeWhole(fd, text);
  });
}

void TNLogFlush() {
  Logger& log = logger();
  ensureSetUp(log);
  log.queue->sync([] {});
}
