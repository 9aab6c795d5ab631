#pragma once
// The reason of a failed step, read from its output: the one line that states the problem. The
// index run records it, and every status surface (list, status, getIndexStatus, the dashboard)
// shows a stored failure through the same reading, so that they say the same thing. The reading
// takes output of any size and costs time linear in it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::failure_text {

// The most characters of a line of output that a reason shows; a longer line is shown by its start
// and "…". A reason, its step and command before the line, shows at most twice as many.
inline constexpr std::size_t SHOWN_CHARACTERS = 500;
inline constexpr std::size_t SHOWN_REASON_CHARACTERS = 2 * SHOWN_CHARACTERS;

// The line of a program's output that states its error, leading white space, "> " markers and a
// Go log time stamp removed, or absent. In order: a line that says the device is full; in Gradle's
// "* What went wrong:" section its innermost cause; the first line that reads as an error
// ("error: ...", "[ERROR] ...", "fatal: ...", "FAILURE: ..." but not Gradle's bare summary,
// "Could not ...", an exception's "java.io.FileNotFoundException: ..." or "ValueError: ..."), or,
// when that line only introduces a list (it ends with a colon, as Maven's "Some problems were
// encountered while processing the POMs:"), the next such line; else the last line a Go program
// logged (its fatal error). Terminal escapes are disregarded; a long line is shown cut.
std::optional<std::string> error_line(std::string_view output);

// A recorded one-line reason as it is shown. A step whose reason is only its command
// ("<step> failed (<argv>):", as older runs recorded it) gets the line of `output` that states the
// error after it; an "[Errno N] " marker of a system error is left out, and a long reason is cut.
std::string shown_reason(std::string_view reason, std::string_view output);

// `text` without the "[Errno N] " markers of system errors: the words after them say it.
std::string without_errno_markers(std::string_view text);

// A line of outside output as a message shows it: at most SHOWN_CHARACTERS characters, a longer
// one cut with "…".
std::string shown_line(std::string_view line);

// Whether a failure's text says that a disk (or a quota) is full.
bool says_disk_full(std::string_view text);

}  // namespace tavrin::failure_text
