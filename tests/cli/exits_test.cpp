// pv-tag's exit status of a failure comes from the failure's kind alone:
// the words of its message, the tag's own text among them, choose nothing.
#include <gtest/gtest.h>

#include <string>

#include "cli/run.hpp"
#include "cli/session.hpp"
#include "core/error.hpp"

namespace pv::test {
namespace {

using namespace cli;

struct kindCase {
  errorKind kind;
  int exit;
};

// Every kind, with the status README and --help give for it.
constexpr kindCase byKind[] = {
    {errorKind::other, exits::refused},
    {errorKind::invalidInput, exits::usage},
    {errorKind::refused, exits::refused},
    {errorKind::readRefused, exits::refused},
    {errorKind::unverified, exits::refused},
    {errorKind::disagreed, exits::refused},
    {errorKind::replaced, exits::refused},
    {errorKind::claimed, exits::refused},
    {errorKind::notATag, exits::refused},
    {errorKind::otherTag, exits::refused},
    {errorKind::noAnswer, exits::noAnswer},
    {errorKind::portMissing, exits::portError},
    {errorKind::portInUse, exits::portError},
    {errorKind::portNoAccess, exits::portError},
    {errorKind::portGone, exits::portError},
    {errorKind::notConnected, exits::portError},
    {errorKind::shortWrite, exits::portError},
    {errorKind::interrupted, exits::interrupted},
    {errorKind::recordNotSaved, exits::recordFailed},
    {errorKind::folderMissing, exits::refused},
};

TEST(ExitOfKind, EachKindHasItsStatus) {
  for (const auto& c : byKind) EXPECT_EQ(exitOfKind(c.kind), c.exit) << kindName(c.kind);
}

// The messages other failures carry, and a tag's error lines that quote
// them: given to every kind, wrapped in a step's words as the procedures
// do, none moves a failure off its kind's status.
TEST(ExitOfKind, NoMessageChangesTheStatusOfAKind) {
  const std::string misleading[] = {
      "no valid response was received from the tag",
      "tag is not connected",
      "short write",
      "the tag was disconnected (ReadFile: the device is gone)",
      "interrupted while saving the new values (pv-tag was stopped)",
      "ERROR: tag is not connected",
      "FAIL: no valid response was received from the tag",
      "the record could not be saved",
      "",
  };
  for (const auto& c : byKind) {
    for (const auto& m : misleading) {
      const error e = wrap("SETCFG failed", error{m, c.kind}).error();
      EXPECT_EQ(e.kind, c.kind) << m;
      EXPECT_EQ(exitOfKind(e.kind), c.exit) << kindName(c.kind) << " / " << m;
    }
  }
}

}  // namespace
}  // namespace pv::test
