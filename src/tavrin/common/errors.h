#pragma once
// The system's error hierarchy. Every typed error of a module derives from one of the kinds here.
#include <exception>
#include <stdexcept>
#include <string>

namespace tavrin {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message, std::exception_ptr cause = nullptr)
      : std::runtime_error(message), cause_(std::move(cause)) {}
  // The error's kind as a short name, used where a reason falls back to the error's type name.
  virtual const char* type_name() const noexcept { return "Error"; }
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  std::exception_ptr cause_;
};

#define TAVRIN_ERROR_KIND(Name, Base)                                                   \
  class Name : public Base {                                                            \
   public:                                                                              \
    using Base::Base;                                                                   \
    const char* type_name() const noexcept override { return #Name; }                  \
  }

TAVRIN_ERROR_KIND(ValueError, Error);
TAVRIN_ERROR_KIND(LookupError, Error);
TAVRIN_ERROR_KIND(RuntimeError, Error);
// Message exactly as sqlite3_errmsg gives it. code() is SQLite's primary result code (SQLITE_CORRUPT,
// SQLITE_NOTADB, ...) when SQLite reported the failure, 0 otherwise.
class DatabaseError : public Error {
 public:
  explicit DatabaseError(const std::string& message, int code = 0, std::exception_ptr cause = nullptr)
      : Error(message, std::move(cause)), code_(code) {}
  const char* type_name() const noexcept override { return "DatabaseError"; }
  int code() const noexcept { return code_; }

 private:
  int code_;
};
// Raised when bytes are not valid UTF-8; message in CPython's words.
TAVRIN_ERROR_KIND(UnicodeDecodeError, ValueError);

// An operating-system failure: "[Errno N] <strerror>: '<path>'" (path part only when one is given).
class OSError : public Error {
 public:
  OSError(int err, const std::string& path = {}, std::exception_ptr cause = nullptr);
  // Free-form message, errno kept for callers that test it.
  OSError(int err, const std::string& message, bool raw_message);
  int error_number() const noexcept { return errno_; }
  const std::string& path() const noexcept { return path_; }
  const char* type_name() const noexcept override;

 private:
  int errno_;
  std::string path_;
};

// Ctrl-C. Deliberately not a std::exception so that generic handlers never swallow it.
struct Interrupted {};

// The message of an error as a user sees it: what(), or the type name when what() is empty.
std::string describe(const std::exception& e);

}  // namespace tavrin
