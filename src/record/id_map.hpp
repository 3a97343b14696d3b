// What the record says each tag holds now, seen two ways: the map of one
// network's 64 Tag IDs, and how far a site plan has come.
//
// WHAT A TAG HOLDS
//   A tag is known by its USB serial number. What it holds is what its
//   newest apply that may have changed it gave (a success, or a failure
//   whose tag is "maybe-saved" or "saved"): a failure that wrote nothing
//   ("unchanged") or nothing for good ("unsaved") leaves the tag as it was.
//   When that apply's restart came back "lost" the tag holds other values
//   that no line names: it holds nothing the record knows. An apply
//   without a serial number cannot be followed: it holds its ID as long as
//   no tag known by its serial holds it.
//
// THE MAP: each ID of the network is
//   free         nobody holds it, and the plan in use does not name it
//   given        one tag holds it, its apply a success and its restart
//                confirmed
//   unconfirmed  one tag holds it, but its restart was unseen or is not
//                known yet, or the apply was cut short while saving
//   conflict     two or more tags (serials) hold it
//   planned      nobody holds it, and the plan in use gives it to a tag
//
// A PLAN'S PROGRESS: each row is
//   done      its serial holds the row's values, confirmed
//   pending   nothing yet, or applied and not confirmed yet
//   lost      its newest apply gave these values and its restart came back
//             with others
//   wrong     its serial holds other values
//   conflict  another serial holds the row's ID on its network
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "record/site_plan.hpp"
#include "record/store.hpp"

namespace pv::record {

namespace id_states {
inline constexpr std::string_view free = "free";
inline constexpr std::string_view given = "given";
inline constexpr std::string_view unconfirmed = "unconfirmed";
inline constexpr std::string_view conflict = "conflict";
inline constexpr std::string_view planned = "planned";
}  // namespace id_states

namespace row_states {
inline constexpr std::string_view done = "done";
inline constexpr std::string_view pending = "pending";
inline constexpr std::string_view lost = "lost";
inline constexpr std::string_view wrong = "wrong";
inline constexpr std::string_view conflict = "conflict";
inline constexpr std::array<std::string_view, 5> all{done, pending, lost, wrong, conflict};
}  // namespace row_states

// The newest apply of each tag that may have changed it, read once from a
// list of every entry (store::list with no filter and no limit).
struct holdings {
  struct held {
    std::string network;
    std::int64_t id = -1;
    bool ok = false;
    std::string restart;  // "confirmed", "lost", "unseen", ""
    std::string tag;      // a failure's word
    std::string station;
    std::string at;
  };
  std::map<std::string, held> bySerial;  // by USB serial number
  // The applies without a serial that gave an ID, newest first, by
  // (network, id): the newest only.
  std::map<std::pair<std::string, std::int64_t>, held> unknown;

  static holdings of(const entryList& every);
  // The whole record, as it is now.
  static result<holdings> of(store& s);
};

struct idCell {
  std::int64_t id = 0;
  std::string state;
  std::vector<std::string> serials;  // the tags that hold it, sorted
  std::string station;               // the newest holding apply's
  std::string at;
  std::string label;  // the plan's label for it ("" without one)
};

struct idMap {
  std::string network;
  std::vector<idCell> ids;  // all 64, by ID
};

// The network's map (network: four digits) from what the tags hold and the
// plan in use (none: empty rows).
idMap mapNetwork(const holdings& h, std::string_view network, const std::vector<planRow>& plan);

struct rowProgress {
  planRow row;
  std::string state;
  std::string holds;  // "<network>/<id>" the serial holds by the record, "" when none known
  std::string station;
  std::string at;
};

struct planProgress {
  std::vector<rowProgress> rows;
  std::map<std::string, std::size_t, std::less<>> counts;  // every state, 0 included
};

planProgress progressOf(const holdings& h, const std::vector<planRow>& plan);

// A warning for each row whose ID another serial holds on its network by
// the record, naming that serial (or "a tag without a serial").
std::vector<planProblem> planWarnings(const holdings& h, const std::vector<planRow>& plan);

}  // namespace pv::record
