// A batch item's JSON, the wire form GET /api/batch, the plan's reply and
// pv-tag batch --json share: the fields in their order for a plan and for a
// running batch, and the kind of what went wrong by its name ("" while
// nothing has). Pure, on every platform.
#include "batch/item_json.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/json.hpp"

namespace pv::test {
namespace {

batch::item planned() {
  batch::item it;
  it.port = "COM8";
  it.description = "USB Serial";
  it.serial = "SN-8";
  it.fromId = 5;
  it.fromNetwork = "0042";
  it.toId = 20;
  it.toNetwork = "0300";
  it.state = std::string(batch::states::planned);
  return it;
}

TEST(BatchItemJSON, APlanItemSaysWhoTheTagIsAndWhatItBecomes) {
  EXPECT_EQ(encodeJSON(batch::batchItemJSON(planned(), false)),
            R"({"port":"COM8","description":"USB Serial","serial":"SN-8","fromId":5,)"
            R"("fromNetwork":"0042","toId":20,"state":"planned","reason":"","kind":""})");
}

TEST(BatchItemJSON, ARunningItemAddsWhereItsWorkStands) {
  batch::item it = planned();
  it.state = std::string(batch::states::running);
  it.step = "writing";
  EXPECT_EQ(encodeJSON(batch::batchItemJSON(it, true)),
            R"({"port":"COM8","description":"USB Serial","serial":"SN-8","fromId":5,)"
            R"("fromNetwork":"0042","toId":20,"toNetwork":"0300","state":"running","reason":"",)"
            R"("step":"writing","ok":null,"error":"","restart":"","tag":"","kind":""})");
}

// The kind shows once something went wrong (an error, or a reason at the
// plan), by its name, whatever its message says.
TEST(BatchItemJSON, TheKindIsNamedOnlyOnceSomethingWentWrong) {
  struct kindCase {
    const char* what;
    std::string reason, error;
    errorKind kind;
    const char* want;
  };
  const kindCase cases[] = {
      {"nothing wrong, a kind left over", "", "", errorKind::noAnswer, ""},
      {"no answer at the plan", "no answer", "", errorKind::noAnswer, "no-answer"},
      {"refused while applying", "", "SETCFG failed: ERROR", errorKind::refused, "refused"},
      {"a refusal that reads like a lost port", "", "SETCFG failed: ERROR: tag is not connected",
       errorKind::refused, "refused"},
      {"another device on the port", "", "the tag on COM8 is not the planned one",
       errorKind::otherTag, "other-tag"},
      {"unplugged", "", "SETPAN failed: the tag was disconnected", errorKind::portGone,
       "port-gone"},
  };
  for (const auto& c : cases) {
    batch::item it = planned();
    it.reason = c.reason;
    it.error = c.error;
    it.kind = c.kind;
    EXPECT_EQ(batch::batchItemKind(it), c.want) << c.what;
    const jsonValue json = batch::batchItemJSON(it, true);
    const auto& fields = std::get<jsonRecord>(json.v);
    EXPECT_EQ(fields.back().first, "kind") << c.what;
    EXPECT_EQ(encodeJSON(fields.back().second), encodeJSON(jsonValue(c.want))) << c.what;
  }
}

TEST(BatchItemJSON, AnEndedApplyGivesItsOutcome) {
  batch::item it = planned();
  it.state = std::string(batch::states::done);
  it.ok = true;
  it.restart = "confirmed";
  const jsonValue json = batch::batchItemJSON(it, true);
  std::string ok, restart;
  for (const auto& [k, v] : std::get<jsonRecord>(json.v)) {
    if (k == "ok") ok = encodeJSON(v);
    if (k == "restart") restart = encodeJSON(v);
  }
  EXPECT_EQ(ok, "true");
  EXPECT_EQ(restart, R"("confirmed")");
}

}  // namespace
}  // namespace pv::test
