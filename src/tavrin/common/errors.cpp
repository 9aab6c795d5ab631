/*
 * Builds the message text of system errors and derives an error's short type name from its errno
 * on each request. The describe function falls back to that name when an error carries no message.
 */
#include "tavrin/common/errors.h"

#include <cstring>

#include "tavrin/common/text.h"

namespace tavrin {

namespace {
std::string os_error_message(int err, const std::string& path) {
  std::string message = "[Errno " + std::to_string(err) + "] " + std::strerror(err);
  if (!path.empty()) message += ": " + text::quote_literal(path);
  return message;
}
}  // namespace

OSError::OSError(int err, const std::string& path, std::exception_ptr cause)
    : Error(os_error_message(err, path), std::move(cause)), errno_(err), path_(path) {}

// The message is stored as given and path_ stays empty; the flag's value is ignored, its presence
// alone selects this overload.
OSError::OSError(int err, const std::string& message, bool /*raw_message*/)
    : Error(message), errno_(err) {}

const char* OSError::type_name() const noexcept {
  switch (errno_) {
    case ENOENT: return "FileNotFoundError";
    case EEXIST: return "FileExistsError";
    case EACCES:
    case EPERM: return "PermissionError";
    case EISDIR: return "IsADirectoryError";
    case ENOTDIR: return "NotADirectoryError";
    default: return "OSError";
  }
}

std::string describe(const std::exception& e) {
  std::string message = e.what();
  if (!message.empty()) return message;
  // An exception outside the Error hierarchy has no type_name, so an empty message there becomes
  // plain "error".
  if (const auto* err = dynamic_cast<const Error*>(&e)) return err->type_name();
  return "error";
}

}  // namespace tavrin
