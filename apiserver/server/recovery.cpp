/*
 * Recovery middleware: runs the rest of the handler chain inside a try and turns any escaping
 * exception into a report on standard error plus an answer. The report, holding method, path,
 * message and, except for broken connections, a stack trace, goes out as a single write so that
 * concurrent reports do not interleave. A peer reset or broken pipe, whether raised through Boost
 * or the standard library, drops the connection with no answer; anything else aborts with 500.
 */
#include "apiserver/server/recovery.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <exception>
#include <string>
#include <system_error>

#include <boost/stacktrace.hpp>
#include <boost/system/system_error.hpp>

#include "pkg/log/log.h"

namespace wxnotice::apiserver::server {
namespace {

bool IsBrokenConnection(const std::error_code& code) {
  // Comparing with an errc condition matches codes of any category that map to it, such as a
  // system-category reset.
  return code == std::errc::connection_reset || code == std::errc::broken_pipe;
}

bool IsBrokenConnection(const boost::system::error_code& code) {
  return code == boost::system::errc::connection_reset || code == boost::system::errc::broken_pipe;
}

// localtime_r keeps concurrent calls from sharing static state; the 21-character text fits the
// 32-byte buffer.
std::string Now() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d - %H:%M:%S", &local);
  return text;
}

// One write, so that reports of concurrent requests do not interleave.
void WriteToStderr(const std::string& text) {
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, data, left);
    // A signal interruption retries, a partial write continues from where it stopped, and any
    // other failure gives up silently since there is nowhere left to report it.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    left -= static_cast<size_t>(n);
  }
}

void Report(const Context& c, std::string_view what, bool with_stack) {
  // The path and the exception's text may carry a client's bytes.
  size_t limit = pkg::log::FieldLimit();
  std::string text = "[Recovery] " + Now() + " panic recovered:\n" +
                     pkg::log::SafeField(c.Method(), limit) + " " +
                     pkg::log::SafeField(c.Path(), limit) + "\n" + pkg::log::SafeField(what, limit) +
                     "\n";
  // The stack of the recovery point: the handler chain that failed.
  if (with_stack) text += boost::stacktrace::to_string(boost::stacktrace::stacktrace());
  WriteToStderr(text + "\n");
}

}  // namespace

HandlerFunc Recovery() {
  return [](Context& c) {
    bool broken = false;
    try {
      c.Next();
      return;
    } catch (const boost::system::system_error& e) {
      broken = IsBrokenConnection(e.code());
      // A broken connection is reported without a stack trace, which keeps those reports short.
      Report(c, e.what(), !broken);
    } catch (const std::system_error& e) {
      broken = IsBrokenConnection(e.code());
      Report(c, e.what(), !broken);
    } catch (const std::exception& e) {
      Report(c, e.what(), true);
    } catch (...) {
      Report(c, "unknown exception", true);
    }
    // With the peer gone no answer is sent; otherwise 500 is set, which has no effect once the
    // answer has begun.
    if (broken) {
      c.DropConnection();  // nobody is left to read an answer
      c.Abort();
    } else {
      c.AbortWithStatus(500);
    }
  };
}

}  // namespace wxnotice::apiserver::server
