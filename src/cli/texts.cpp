#include "cli/texts.hpp"

#include <array>
#include <cstddef>
#include <vector>

#include "cli/map_command.hpp"
#include "serial/com_names.hpp"

namespace pv::cli {

namespace {

constexpr std::size_t languageCount = static_cast<std::size_t>(language::he) + 1;
constexpr std::size_t textCount = static_cast<std::size_t>(text::count);

// Each text in every language, in the order of `language`'s values (a
// third language is one more column), one row for each text in the order
// of `text`.
struct row {
  text key;
  std::array<std::string_view, languageCount> words;
};

constexpr row rows[] = {
    {text::portsHeader,
     {"PORT\tDESCRIPTION\tMANUFACTURER\tVID:PID\tSERIAL",
      "יציאה\tתיאור\tיצרן\tVID:PID\tמס׳ סידורי"}},
    {text::noPorts, {"No COM ports found", "לא נמצאו יציאות COM"}},
    {text::tagID, {"Tag ID", "Tag ID"}},
    {text::networkID, {"Network ID", "Network ID"}},
    {text::airRate, {"Air rate", "Air Rate"}},
    {text::filter, {"Filter", "Filter"}},
    {text::role, {"Role", "תפקיד"}},
    {text::roleTag, {"tag", "תג"}},
    {text::updated,
     {"Tag updated and verified: Tag {0}, Network {1}", "התג עודכן ואומת: Tag {0}, Network {1}"}},
    {text::readFailed, {"Read failed: {0}", "הקריאה נכשלה: {0}"}},
    {text::applyFailed, {"Apply failed: {0}", "הכתיבה נכשלה: {0}"}},
    {text::portFailed, {"Port error: {0}", "שגיאת יציאה: {0}"}},
    {text::listFailed, {"Cannot list the COM ports: {0}", "לא ניתן למנות את יציאות ה־COM: {0}"}},
    {text::idChange,
     {"The tag has Tag ID {0}; changing it to {1} needs --expect-id {0} (or --yes). "
      "Nothing was written.",
      "לתג יש Tag ID {0}; שינוי ל־{1} מחייב --expect-id {0} (או --yes). "
      "דבר לא נכתב לתג."}},
    {text::seeHelp, {"See '{0}'.", "ראה '{0}'."}},
    {text::interrupted, {"Interrupted: the port is closed.", "הופסק: היציאה נסגרה."}},
    {text::stateUnchanged,
     {"Nothing was written to the tag: it keeps its settings.",
      "דבר לא נכתב לתג: הגדרותיו לא השתנו."}},
    {text::stateUnsaved,
     {"The tag may hold some of the new values, but they were not saved; its saved "
      "settings come back when it restarts. Read it and apply again.",
      "ייתכן שחלק מהערכים החדשים נמצאים בתג, אך הם לא נשמרו; ההגדרות השמורות יחזרו "
      "כשהתג יאותחל. קרא את התג והחל שוב."}},
    {text::stateMaybeSaved,
     {"The new values were written and verified; whether the tag saved them is not "
      "known. Read it after a restart and apply again if they are not there.",
      "הערכים החדשים נכתבו ואומתו; לא ידוע אם התג שמר אותם. קרא את התג אחרי אתחול והחל "
      "שוב אם הם אינם שם."}},
    {text::stateSaved,
     {"The new values were written, verified and saved; the tag's restart did not "
      "finish. Unplug the tag and plug it in again to restart it.",
      "הערכים החדשים נכתבו, אומתו ונשמרו; אתחול התג לא הסתיים. נתק את התג וחבר אותו "
      "שוב כדי לאתחל אותו."}},
    {text::stepReading, {"Reading the tag", "קורא את התג"}},
    {text::stepWriting, {"Writing the new values", "כותב את הערכים החדשים"}},
    {text::stepVerifying, {"Verifying", "מאמת"}},
    {text::stepSaving, {"Saving", "שומר"}},
    {text::stepRestarting, {"Restarting the tag", "מאתחל את התג"}},
    {text::stepWaiting,
     {"Waiting for the tag to come back after its restart", "ממתין שהתג יחזור אחרי האתחול"}},
    {text::restartConfirmed,
     {"The tag came back after its restart with its new values.",
      "התג חזר אחרי האתחול עם ערכיו החדשים."}},
    {text::restartLost,
     {"The tag did not keep its new values over the restart ({0}). Apply again; if it "
      "happens again, the tag does not save its settings.",
      "התג לא שמר את ערכיו החדשים באתחול ({0}). החל שוב; אם זה חוזר, התג אינו שומר את "
      "הגדרותיו."}},
    {text::restartUnseen,
     {"The tag was not seen after its restart ({0}). Read it to check its values.",
      "התג לא נראה אחרי האתחול ({0}). קרא אותו כדי לבדוק את ערכיו."}},
    {text::interruptedWatching,
     {"Interrupted while waiting for the tag after its restart: the new values were "
      "written, verified and saved; whether the tag kept them is not known. Read it to "
      "check.",
      "הופסק בזמן ההמתנה לתג אחרי האתחול: הערכים החדשים נכתבו, אומתו ונשמרו; לא ידוע "
      "אם התג שמר אותם. קרא אותו כדי לבדוק."}},
    {text::recordNotSaved,
     {"The record could not be saved: {0}. The apply is not in the record on disk.",
      "לא ניתן לשמור ברשומה: {0}. הכתיבה אינה מופיעה ברשומה שבדיסק."}},
    {text::recordMoved, {"The record on disk: {0}.", "הרשומה שבדיסק: {0}."}},
    {text::recordHeader,
     {"DATE AND TIME\tSTATION\tPORT\tSERIAL\tFROM\tTO\tRESTART\tOUTCOME",
      "תאריך ושעה\tעמדה\tיציאה\tמס׳ סידורי\tמ־\tל־\tאתחול\tתוצאה"}},
    {text::outcomeOK, {"ok", "הצליח"}},
    {text::outcomeFailed, {"failed: {0}", "נכשל: {0}"}},
    {text::outcomeFailedHeld, {"failed: {0}; the tag: {1}", "נכשל: {0}; התג: {1}"}},
    {text::heldUnchangedWord, {"unchanged", "ללא שינוי"}},
    {text::heldUnsavedWord, {"not saved", "לא נשמר"}},
    {text::heldMaybeSavedWord, {"maybe saved", "אולי נשמר"}},
    {text::heldSavedWord, {"saved", "נשמר"}},
    {text::restartConfirmedWord, {"confirmed", "אושר"}},
    {text::restartLostWord, {"lost", "אבד"}},
    {text::restartUnseenWord, {"unseen", "לא נראה"}},
    {text::noEntries, {"No entries in the record at {0}", "אין רשומות ב־{0}"}},
    {text::noRecordYet, {"No record yet: {0}", "אין עדיין רשומה: {0}"}},
    {text::recordUnusable, {"The record cannot be read: {0}", "לא ניתן לקרוא את הרשומה: {0}"}},
    {text::unreadableLines, {"{0} (skipped)", "{0} (דולגו)"}},
    {text::resultNotWritten,
     {"the result could not be written to standard output: {0}",
      "לא ניתן לכתוב את התוצאה לפלט התקני: {0}"}},
    {text::recordFolderMadeAbsolute,
     {"Record folder: {1} ({0} is relative to the current folder)",
      "תיקיית הרשומה: {1} ({0} יחסית לתיקייה הנוכחית)"}},
    {text::portBeyondReach,
     {"is above COM999, the last port this program opens (COM1 to COM999). Windows gives "
      "a USB serial adapter a new COM number for every new serial number it meets; give "
      "this port a lower one in the Device Manager (the port's Properties, Port Settings, "
      "Advanced, COM Port Number), and see IgnoreHWSerNum in the README to keep the "
      "numbers from climbing",
      "גבוהה מ־COM999, היציאה האחרונה שהתוכנה פותחת (COM1 עד COM999). Windows נותנת "
      "למתאם USB טורי מספר COM חדש על כל מספר סידורי חדש שהיא פוגשת; יש לתת ליציאה זו "
      "מספר נמוך יותר במנהל ההתקנים (המאפיינים של היציאה, Port Settings, Advanced, COM "
      "Port Number), ועל IgnoreHWSerNum, שעוצר את עליית המספרים, ראה את ה־README"}},
    {text::portListedBeyondReach,
     {"{0} cannot be opened: it {1}.", "לא ניתן לפתוח את {0}: היא {1}."}},
    {text::startedAlone,
     {"pv-tag is a command-line program. Open a terminal in its folder (in Explorer, "
      "right-click the folder and choose \"Open in Terminal\") and type a command, for "
      "example: pv-tag.exe ports",
      "pv-tag היא תוכנת שורת פקודה. יש לפתוח מסוף בתיקייה שלה (בסייר הקבצים: לחיצה "
      "ימנית על התיקייה ו־\"Open in Terminal\") ולהקליד פקודה, למשל: pv-tag.exe ports"}},
    {text::pressAKey, {"Press a key to close this window.", "יש ללחוץ על מקש כדי לסגור את החלון."}},
    {text::batchPlanHeader, {"PORT\tSERIAL\tNOW\tWILL BECOME", "יציאה\tמס׳ סידורי\tכעת\tיהיה"}},
    {text::batchResultHeader,
     {"PORT\tSERIAL\tFROM\tTO\tRESULT", "יציאה\tמס׳ סידורי\tמ־\tל־\tתוצאה"}},
    {text::batchTagValues, {"Tag {0} / Network {1}", "Tag {0} / Network {1}"}},
    {text::batchSkipped, {"skipped: {0}", "דולג: {0}"}},
    {text::batchUnplanned, {"not planned: {0}", "לא תוכנן: {0}"}},
    {text::batchFailed, {"failed: {0}", "נכשל: {0}"}},
    {text::batchLeftOut,
     {"Left out, no USB VID:PID (not a tag): {0}", "הושמטו, ללא VID:PID של USB (אינן תג): {0}"}},
    {text::batchNoTags,
     {"no COM port with a USB VID:PID (a tag) was found",
      "לא נמצאה יציאת COM עם VID:PID של USB (תג)"}},
    {text::batchAsk,
     {"Configure {0} tags on network {1}? [y/N] ", "להגדיר {0} תגים ברשת {1}? [y/N] "}},
    {text::batchAskKeepGoing,
     {"Configure {0} tags on network {1}? Every new tag plugged in will then be configured "
      "without asking, until Ctrl+C. [y/N] ",
      "להגדיר {0} תגים ברשת {1}? כל תג חדש שיחובר יוגדר אחר כך ללא שאלה, עד Ctrl+C. [y/N] "}},
    {text::batchDeclined, {"Not confirmed: nothing was written.", "לא אושר: דבר לא נכתב."}},
    {text::batchYesNeeded,
     {"--yes is needed when standard input is not a terminal",
      "נדרש --yes כשהקלט התקני אינו מסוף"}},
    {text::batchNothingToDo,
     {"No tag of the plan is to be configured on network {0}.", "אין בתוכנית תג להגדרה ברשת {0}."}},
    {text::batchKeepingOn,
     {"Keep going: every tag plugged in is configured; Ctrl+C ends.",
      "ממשיך: כל תג שיחובר יוגדר; Ctrl+C מסיים."}},
    {text::batchNewTag, {"{0} a new tag", "{0} תג חדש"}},
    {text::batchStepReading, {"{0} reading", "{0} קורא"}},
    {text::batchStepWriting, {"{0} writing", "{0} כותב"}},
    {text::batchStepVerifying, {"{0} verifying", "{0} מאמת"}},
    {text::batchStepSaving, {"{0} saving", "{0} שומר"}},
    {text::batchStepRestarting, {"{0} restarting", "{0} מאתחל"}},
    {text::batchStepConfirming,
     {"{0} waiting for the tag after its restart", "{0} ממתין לתג אחרי האתחול"}},
    {text::batchPortDone,
     {"{0} done: Tag {1} / Network {2}, {3}", "{0} הושלם: Tag {1} / Network {2}, {3}"}},
    {text::batchPortFailed, {"{0} failed: {1}", "{0} נכשל: {1}"}},
    {text::batchPortSkipped, {"{0} skipped: {1}", "{0} דולג: {1}"}},
    {text::batchPortUnplanned, {"{0} not planned: {1}", "{0} לא תוכנן: {1}"}},
    {text::batchRestartConfirmed, {"confirmed after restart", "אושר אחרי האתחול"}},
    {text::batchRestartUnseen,
     {"not seen after its restart: read it to check", "לא נראה אחרי האתחול: קרא אותו כדי לבדוק"}},
    {text::batchRestartUnknown, {"its restart not confirmed", "האתחול לא אושר"}},
    {text::batchDoneResult, {"done, {0}", "הושלם, {0}"}},
    {text::batchSummary, {"{0} done, {1} failed, {2} skipped", "{0} הושלמו, {1} נכשלו, {2} דולגו"}},
    {text::batchSummaryUnplanned, {", {0} not planned", ", {0} לא תוכננו"}},
    {text::batchSummaryExits, {" ({0})", " ({0})"}},
    {text::batchKindPort, {"{0} port error (3)", "{0} שגיאת יציאה (3)"}},
    {text::batchKindNoAnswer, {"{0} no answer (4)", "{0} ללא תשובה (4)"}},
    {text::batchKindRefused, {"{0} refused or not kept (1)", "{0} נדחו או לא נשמרו (1)"}},
    {text::batchKindRecord, {"{0} not in the record (5)", "{0} לא ברשומה (5)"}},
    {text::batchKindInterrupted, {"{0} interrupted (130)", "{0} הופסקו (130)"}},
    {text::batchRecordNotSaved,
     {"The record could not be saved for {0} tags: {1}. They are not in the record on disk.",
      "לא ניתן לשמור ברשומה {0} תגים: {1}. הם אינם מופיעים ברשומה שבדיסק."}},
    {text::batchProgress,
     {"{0} at work, {1} done, {2} failed… {3} s", "{0} בעבודה, {1} הושלמו, {2} נכשלו… {3} s"}},
    {text::batchInterrupted,
     {"Interrupted: ports cut off at work: {0}.", "הופסק: יציאות שנקטעו באמצע העבודה: {0}."}},
    {text::batchInterruptedEarly,
     {"Interrupted before the batch began: nothing was written.",
      "הופסק לפני תחילת העבודה: דבר לא נכתב."}},
    {text::batchKeepGoingEnded,
     {"Keep going has ended: no new tag is taken.", "ההמשך הסתיים: לא יילקחו תגים חדשים."}},
    {text::batchCutOffPort, {"{0}: {1}", "{0}: {1}"}},
    {text::batchCutWatching,
     {"the new values were written, verified and saved; whether the tag kept them over its "
      "restart is not known. Read it to check.",
      "הערכים החדשים נכתבו, אומתו ונשמרו; לא ידוע אם התג שמר אותם באתחול. קרא אותו כדי "
      "לבדוק."}},
};

// Every text has its row, in its place, with words in every language.
constexpr bool complete() {
  std::size_t i = 0;
  for (const row& r : rows) {
    if (static_cast<std::size_t>(r.key) != i++) return false;
    for (std::string_view w : r.words)
      if (w.empty()) return false;
  }
  return i == textCount;
}
static_assert(complete(), "one row for each text, in the order of `text`, in every language");

std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::vector<std::string_view> v(values);
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 2 < pattern.size() && pattern[i + 2] == '}' &&
        pattern[i + 1] >= '0' && pattern[i + 1] <= '9') {
      const std::size_t k = static_cast<std::size_t>(pattern[i + 1] - '0');
      if (k < v.size()) {
        out += v[k];
        i += 2;
        continue;
      }
    }
    out += pattern[i];
  }
  return out;
}

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

constexpr std::string_view helpProgramEN =
    R"(Usage: pv-tag COMMAND [OPTIONS]

Reads and sets the Tag ID and Network ID of a tag on a COM port, under the
same rules as the configurator's page: apply keeps the air rate and filter,
verifies the new values by reading them back, enables reporting, saves and
restarts the tag, then reads it once more when it is back. Every apply goes
into the record on disk that the configurator keeps. pv-tag talks to the
port directly; it needs no browser.

Commands:
  ports                 list every COM port with its description,
                        manufacturer, VID:PID and serial number
  read PORT             read Tag ID, Network ID, air rate, filter and role
  apply PORT --id N --network NNNN [--expect-id N | --yes]
                        set the Tag ID and Network ID
  record [--network NNNN] [--since YYYY-MM-DD] [--csv | --json]
                        the applies of every station in the record folder,
                        newest first
  batch (--ports COM8,COM9,... | --all) --network NNNN --ids FROM-TO
        [--keep-going] [--yes]
                        several tags at once, each on its own port, with
                        the next free Tag IDs of the range: pv-tag batch --help
  batch (--ports COM8,COM9,... | --all) --plan NAME [--keep-going] [--yes]
                        the same, each tag given what the site plan NAME
                        has for its USB serial number
  map --network NNNN    the network's 64 Tag IDs as the record of every
                        station (and the plan in use) shows them

Options of every command:
  --json             the result as one JSON object on standard output
  --log              the exchange with the tag on standard error, as the
                     page's log shows it
  --lang he|en       the language of the messages (default: the system's;
                     on a Windows console English, as the console shows
                     Hebrew backwards: --lang he asks for it there)
  --record-dir DIR   the record folder (default: ZORIVANTEL_PV_RECORD_DIR,
                     else the user's own); a relative one is taken from the
                     current folder and named on standard error; on Linux a
                     Windows path (C:\..., \\server\...) is a usage error
  --help             this help, or a command's: pv-tag apply --help
  --version          the version

The result goes to standard output; progress, the log and messages go to
standard error.

Exit status:
  0    done
  1    the tag refused a command, the values did not verify, the tag's ID
       was not the one expected, the device is not configured as a tag, or
       the tag did not keep its new values over its restart
  2    usage error: a bad argument or value (the message names it)
  3    port error: the port is missing, in use, or vanished
  4    no valid answer from the tag
  5    the record could not be saved (the tag's work was done all the same),
       or the record folder could not be read
  6    the result could not be written to standard output (a full disk, a
       closed pipe or stream; the message says why), the command's work done
       all the same; a command that failed keeps its own status
  130  interrupted (Ctrl+C, or the program was told to end)
A batch ends with the worst status of its ports, in the order 3, 4, 1, 5.
)";

constexpr std::string_view helpProgramHE =
    R"(שימוש: pv-tag COMMAND [OPTIONS]

קורא וקובע את ה־Tag ID וה־Network ID של תג ביציאת COM, לפי אותם כללים של
דף ההגדרה: הכתיבה שומרת את ה־Air Rate וה־Filter, מאמתת את הערכים החדשים
בקריאה חוזרת, מפעילה Reporting, שומרת ומאתחלת את התג, ואז קוראת אותו שוב
כשהוא חוזר. כל כתיבה נרשמת ברשומה שבדיסק שהתוכנה מנהלת. pv-tag פונה ישירות
ליציאה, ללא דפדפן.

פקודות:
  ports                 כל יציאות ה־COM עם תיאור, יצרן, VID:PID ומספר סידורי
  read PORT             קריאת Tag ID, Network ID, Air Rate, Filter ותפקיד
  apply PORT --id N --network NNNN [--expect-id N | --yes]
                        קביעת Tag ID ו־Network ID
  record [--network NNNN] [--since YYYY-MM-DD] [--csv | --json]
                        הכתיבות של כל העמדות בתיקיית הרשומה, החדשות תחילה
  batch (--ports COM8,COM9,... | --all) --network NNNN --ids FROM-TO
        [--keep-going] [--yes]
                        כמה תגים בבת אחת, כל אחד ביציאה שלו, עם ה־Tag ID
                        הפנויים הבאים בטווח: pv-tag batch --help
  batch (--ports COM8,COM9,... | --all) --plan NAME [--keep-going] [--yes]
                        כנ״ל, וכל תג מקבל את מה שתוכנית האתר NAME קובעת
                        למספר הסידורי שלו
  map --network NNNN    64 ה־Tag ID של הרשת, כפי שהרשומה של כל העמדות
                        (והתוכנית שבשימוש) מראה אותם

אפשרויות לכל פקודה:
  --json             התוצאה כאובייקט JSON אחד בפלט התקני
  --log              התקשורת עם התג בפלט השגיאות, כפי שהיא מוצגת בלוג של הדף
  --lang he|en       שפת ההודעות (ברירת מחדל: שפת המערכת; במסוף של Windows
                     אנגלית, כי המסוף מציג עברית הפוכה: --lang he מבקשת
                     אותה שם)
  --record-dir DIR   תיקיית הרשומה (ברירת מחדל: ZORIVANTEL_PV_RECORD_DIR,
                     אחרת התיקייה של המשתמש); תיקייה יחסית נלקחת מהתיקייה
                     הנוכחית ומצוינת בפלט השגיאות; בלינוקס נתיב של Windows
                     (C:\..., \\server\...) הוא שגיאת שימוש
  --help             עזרה זו, או עזרה לפקודה: pv-tag apply --help
  --version          הגרסה

התוצאה נכתבת לפלט התקני; התקדמות, לוג והודעות נכתבים לפלט השגיאות.

קוד יציאה:
  0    הפעולה הושלמה
  1    התג דחה פקודה, הערכים לא אומתו, ה־Tag ID של התג אינו הצפוי, ההתקן
       אינו מוגדר כתג, או שהתג לא שמר את ערכיו החדשים באתחול
  2    שגיאת שימוש: ארגומנט או ערך שגוי (ההודעה מציינת אותו)
  3    שגיאת יציאה: היציאה חסרה, תפוסה או נעלמה
  4    לא התקבלה תשובה תקפה מהתג
  5    לא ניתן לשמור ברשומה (העבודה על התג בוצעה בכל זאת), או שלא ניתן
       לקרוא את תיקיית הרשומה
  6    לא ניתן לכתוב את התוצאה לפלט התקני (דיסק מלא, צינור או ערוץ סגור;
       ההודעה מסבירה למה), והעבודה בוצעה בכל זאת; פקודה שנכשלה שומרת את
       הקוד שלה
  130  הופסק (Ctrl+C, או שהתוכנית התבקשה להסתיים)
batch מסתיים בקוד החמור ביותר של היציאות שלו, בסדר 3, 4, 1, 5.
)";

constexpr std::string_view helpPortsEN =
    R"(Usage: pv-tag ports [--json]

Lists every COM port, one a line: its name, the device's description,
manufacturer, USB VID:PID and serial number ("-" where the system does not
know it). The tag is the port whose description or VID:PID is the adapter's.

  --json   {"ok": true, "ports": [{"name", "description", "manufacturer",
           "vid", "pid", "serial"}, ...]}

Example:
  pv-tag ports
)";

constexpr std::string_view helpPortsHE =
    R"(שימוש: pv-tag ports [--json]

מציג את כל יציאות ה־COM, אחת בכל שורה: שם, תיאור ההתקן, יצרן, VID:PID של
USB ומספר סידורי ("-" כשהמערכת אינה יודעת). התג הוא היציאה שהתיאור או
ה־VID:PID שלה הם של המתאם.

  --json   {"ok": true, "ports": [{"name", "description", "manufacturer",
           "vid", "pid", "serial"}, ...]}

דוגמה:
  pv-tag ports
)";

constexpr std::string_view helpReadEN =
    R"(Usage: pv-tag read PORT [--json] [--log]

Opens PORT (COM7, any letter case), reads the tag's Tag ID, Network ID, air
rate, filter and role, and closes the port. Nothing is written to the tag.
A busy tag is asked up to three times; a silent one takes about 10 seconds
to give up (exit status 4).

  --json   {"config": {"air", "filter", "id", "network", "role"},
           "ok": true, "port": "COM7"}; the network is four digits

Example:
  pv-tag read COM7 --json
)";

constexpr std::string_view helpReadHE =
    R"(שימוש: pv-tag read PORT [--json] [--log]

פותח את PORT (למשל COM7, באותיות גדולות או קטנות), קורא את ה־Tag ID,
ה־Network ID, ה־Air Rate, ה־Filter והתפקיד של התג, וסוגר את היציאה. דבר אינו
נכתב לתג. תג עסוק נשאל עד שלוש פעמים; מול תג שאינו עונה הוויתור לוקח כ־10
שניות (קוד יציאה 4).

  --json   {"config": {"air", "filter", "id", "network", "role"},
           "ok": true, "port": "COM7"}; ה־network בארבע ספרות

דוגמה:
  pv-tag read COM7 --json
)";

constexpr std::string_view helpApplyEN =
    R"(Usage: pv-tag apply PORT --id N --network NNNN [--expect-id N | --yes]
                    [--json] [--log] [--record-dir DIR]

Sets the tag's Tag ID and Network ID. The tag is read first, and its air
rate and filter are written back unchanged. The new values are read back
until they agree and verify (up to three attempts), then reporting is
enabled, the settings are saved and the tag restarts, which closes the
port. Takes about 6 seconds, and the wait for the tag after its restart 2
to 3 more; on a terminal a progress line shows the step.

  --id N           the new Tag ID, 0 to 63
  --network NNNN   the new Network ID, exactly four digits (0000 to 9999)

Changing the Tag ID needs one of these, as the page asks to confirm it:
  --expect-id N    the Tag ID you believe the tag has now; refused, with
                   nothing written, when the tag has another (exit status 1)
  --yes            change it from whatever the tag has now
Without either, the apply goes ahead only when the tag already has Tag ID N
(a new Network ID for the same tag); otherwise nothing is written (exit
status 2).

After the restart pv-tag waits for the tag to come back on PORT (from 1 s
after the apply, trying every half second, for up to 20 s) and reads it
once: "confirmed" when it has the new values, "lost" when it has others
(exit status 1: the tag does not keep its settings; apply again), "unseen"
when it did not answer in time (read it to check).

The apply, and then the restart's outcome, go into the record on disk, in
this station's file of the record folder (--record-dir, see pv-tag
--help), written to the disk before the result is given. When the record
cannot be saved (a read-only folder, a full disk, a share gone away) the
tag is still set, the message says why, and the exit status is 5.

  --json   {"config": {"air", "filter", "id", "network", "role"},
           "ok": true, "port": "COM7", "record": "", "restart":
           "confirmed"}: "record" is "" when the record is saved, else why
           not (then also "exit": 5; "ok" stays true, the tag being set);
           "restart" is "confirmed", "lost" (then also "error", "exit": 1
           and "ok": false) or "unseen". A failed apply gives
           {"error", "exit", "ok": false, "tag"}, where "tag" is what the
           tag may hold: "unchanged", "unsaved", "maybe-saved" or "saved"

Ctrl+C during an apply closes the port at once and says what the tag may
hold (exit status 130).

Examples:
  pv-tag apply COM7 --id 12 --network 0042 --expect-id 5
  pv-tag apply COM7 --id 5 --network 1234
  pv-tag apply COM7 --id 5 --network 1234 --record-dir /srv/records --json
)";

constexpr std::string_view helpApplyHE =
    R"(שימוש: pv-tag apply PORT --id N --network NNNN [--expect-id N | --yes]
                    [--json] [--log] [--record-dir DIR]

קובע את ה־Tag ID וה־Network ID של התג. התג נקרא תחילה, וה־Air Rate וה־Filter
שלו נכתבים בחזרה ללא שינוי. הערכים החדשים נקראים בחזרה עד שהם תואמים ומאומתים
(עד שלושה ניסיונות), ואז מופעל Reporting, ההגדרות נשמרות והתג מאותחל, מה שסוגר
את היציאה. נמשך כ־6 שניות, וההמתנה לתג אחרי האתחול עוד 2 עד 3; במסוף שורת
התקדמות מציגה את השלב.

  --id N           ה־Tag ID החדש, 0 עד 63
  --network NNNN   ה־Network ID החדש, בדיוק ארבע ספרות (0000 עד 9999)

שינוי Tag ID מחייב אחת מאלה, כפי שהדף מבקש אישור:
  --expect-id N    ה־Tag ID שלדעתך יש לתג כעת; אם לתג יש אחר, הפעולה נדחית
                   ודבר אינו נכתב (קוד יציאה 1)
  --yes            שינוי מכל Tag ID שיש לתג כעת
בלי אף אחת מהן, הכתיבה מתבצעת רק כשלתג כבר יש Tag ID N (Network ID חדש לאותו
תג); אחרת דבר אינו נכתב (קוד יציאה 2).

אחרי האתחול pv-tag ממתין שהתג יחזור ב־PORT (משנייה אחרי הכתיבה, ניסיון כל חצי
שנייה, עד 20 שניות) וקורא אותו פעם אחת: "confirmed" כשיש לו הערכים החדשים,
"lost" כשיש לו אחרים (קוד יציאה 1: התג אינו שומר את הגדרותיו; החל שוב),
"unseen" כשלא ענה בזמן (קרא אותו כדי לבדוק).

הכתיבה, ואחריה תוצאת האתחול, נרשמות ברשומה שבדיסק, בקובץ של העמדה בתיקיית
הרשומה (--record-dir, ראה pv-tag --help), ונכתבות לדיסק לפני מסירת התוצאה.
כשלא ניתן לשמור ברשומה (תיקייה לקריאה בלבד, דיסק מלא, שיתוף שנעלם) התג נקבע
בכל זאת, ההודעה מסבירה למה, וקוד היציאה הוא 5.

  --json   {"config": {"air", "filter", "id", "network", "role"},
           "ok": true, "port": "COM7", "record": "", "restart":
           "confirmed"}: "record" ריק כשהרשומה נשמרה, אחרת הסיבה (ואז גם
           "exit": 5; "ok" נשאר true, כי התג נקבע);
           "restart" הוא "confirmed", "lost" (ואז גם "error", "exit": 1
           ו־"ok": false) או "unseen". כתיבה שנכשלה נותנת {"error", "exit",
           "ok": false, "tag"}, כאשר "tag" הוא מה שהתג עשוי להכיל:
           "unchanged", "unsaved", "maybe-saved" או "saved"

Ctrl+C במהלך כתיבה סוגר מיד את היציאה ומציין מה התג עשוי להכיל (קוד יציאה 130).

דוגמאות:
  pv-tag apply COM7 --id 12 --network 0042 --expect-id 5
  pv-tag apply COM7 --id 5 --network 1234
  pv-tag apply COM7 --id 5 --network 1234 --record-dir /srv/records --json
)";

constexpr std::string_view helpRecordEN =
    R"(Usage: pv-tag record [--network NNNN] [--since YYYY-MM-DD] [--csv | --json]
                     [--record-dir DIR]

Shows the record on disk: every apply of every station whose file is in
the record folder (the windowless program's and pv-tag's alike), newest
first, each with the outcome of the tag's restart after it. Nothing is
opened but the folder's files; no tag is needed.

  --network NNNN       only the applies that set this Network ID (one to
                       four digits: 42 is 0042)
  --since YYYY-MM-DD   only the applies of that day (the station's local
                       date) or later
  --csv                CSV instead of the table: a header row, then one
                       row an entry, rows ended by CR LF; the columns are
                       at, station, run, seq, port, description, serial,
                       fromId, fromNetwork, toId, toNetwork, ok, error,
                       restart, version. A text that begins with =, +, -,
                       @, a tab or a CR gets a ' before it, so that no
                       sheet runs it as a formula
  --json               {"entries": [...], "folder": "...", "ok": true,
                       "unreadable": N}, each entry as GET /api/records
                       gives it
  --record-dir DIR     the record folder (default: ZORIVANTEL_PV_RECORD_DIR,
                       else the user's own; see pv-tag --help)

The table shows the date and time, the station, the port, the tag's USB
serial number, what the tag held before (Tag ID / Network ID), what it was
given, the restart's outcome (confirmed, lost, unseen; "-" when none is
known) and the apply's outcome. Lines of the folder's files that cannot be
read are skipped and counted on standard error ("2 lines of LAB-1.jsonl
could not be read"). A folder that does not exist yet is an empty record.
Exit status 5 when the folder cannot be read.

Examples:
  pv-tag record
  pv-tag record --network 0300 --since 2026-12-01
  pv-tag record --csv > record.csv
  pv-tag record --record-dir /srv/records --json
)";

constexpr std::string_view helpRecordHE =
    R"(שימוש: pv-tag record [--network NNNN] [--since YYYY-MM-DD] [--csv | --json]
                     [--record-dir DIR]

מציג את הרשומה שבדיסק: כל כתיבה של כל עמדה שהקובץ שלה נמצא בתיקיית הרשומה
(של התוכנה ושל pv-tag כאחד), החדשות תחילה, כל אחת עם תוצאת האתחול של התג
אחריה. רק קבצי התיקייה נפתחים; אין צורך בתג.

  --network NNNN       רק כתיבות שקבעו Network ID זה (אחת עד ארבע ספרות:
                       42 הוא 0042)
  --since YYYY-MM-DD   רק כתיבות מאותו יום (התאריך המקומי של העמדה) ואילך
  --csv                CSV במקום טבלה: שורת כותרת, ואז שורה לכל רשומה,
                       שורות המסתיימות ב־CR LF; העמודות: at, station, run,
                       seq, port, description, serial, fromId, fromNetwork,
                       toId, toNetwork, ok, error, restart, version. טקסט
                       שמתחיל ב־=, +, -, @, טאב או CR מקבל ' לפניו, כדי
                       שגיליון לא יריץ אותו כנוסחה
  --json               {"entries": [...], "folder": "...", "ok": true,
                       "unreadable": N}, כל רשומה כפי ש־GET /api/records נותן
  --record-dir DIR     תיקיית הרשומה (ברירת מחדל: ZORIVANTEL_PV_RECORD_DIR,
                       אחרת התיקייה של המשתמש; ראה pv-tag --help)

הטבלה מציגה תאריך ושעה, עמדה, יציאה, המספר הסידורי של ה־USB של התג, מה היה
בתג לפני (Tag ID / Network ID), מה נקבע, תוצאת האתחול (אושר, אבד, לא נראה;
"-" כשלא ידוע) ותוצאת הכתיבה. שורות בקבצי התיקייה שלא ניתן לקרוא מדולגות
ונספרות בפלט השגיאות. תיקייה שעדיין לא קיימת היא רשומה ריקה. קוד יציאה 5
כשלא ניתן לקרוא את התיקייה.

דוגמאות:
  pv-tag record
  pv-tag record --network 0300 --since 2026-12-01
  pv-tag record --csv > record.csv
  pv-tag record --record-dir /srv/records --json
)";

constexpr std::string_view helpBatchEN =
    R"(Usage: pv-tag batch (--ports COM8,COM9,... | --all) --network NNNN
                    --ids FROM-TO [--keep-going] [--yes] [--json] [--log]
                    [--record-dir DIR]

Configures several tags at once, for example the ones plugged into a USB
hub: every tag gets the next free Tag ID of the range on the network, and
each port works on its own, under the same rules as apply (two reads that
agree before writing, the air rate and filter kept, verification, save,
restart and the read after the restart). One port that fails, vanishes or
stays silent never holds up or fails another.

  --ports COM8,COM9   the ports, separated by commas (any letter case)
  --all               every COM port that has a USB VID:PID (a tag); the
                      others are named on standard error and left out
  --network NNNN      the batch's Network ID, exactly four digits
  --ids FROM-TO       the range of Tag IDs to give, 0 to 63 (20-40; one
                      number N is N-N)
  --keep-going        after the ports given, every tag plugged in later is
                      read and configured too, without asking again, until
                      Ctrl+C
  --yes               go ahead without asking

First every port is read (nothing is written) and the plan is shown: each
port, its tag's serial number, what it holds now and what it will become.
A tag that the record on disk already knows by its serial number, holding
these values on this network, is skipped; IDs that any station's record
shows on the network are passed over; an ID of the range that a tag of the
batch holds on the network is that tag's (it keeps it) and no other's;
when the range runs out, the ports left are not planned, and so is a port
whose tag has said nothing 3 s after the plan began ("no answer"; with
--keep-going it is read again). A port that shows another serial number at
the start than the plan read fails alone, nothing written. Then pv-tag
asks once ("Configure 6 tags on network 0300? [y/N]"); when standard input
is not a terminal, --yes is needed and nothing is written without it (exit
status 2).

While the tags are configured, standard error has a line for each port as
it moves through its steps ("COM8 writing", "COM8 done: Tag 20 / Network
0300, confirmed after restart", "COM12 failed: SETCFG failed: ERROR") and
at the end the summary ("6 done, 1 failed, 1 skipped"). The result goes to
standard output: a table of every port, or with --json one object:
  {"ok": true, "network": "0300", "from": 20, "to": 40, "items": [...],
   "counts": {"done", "failed", "skipped", "unplanned"}, "record": "",
   "exit": 0}
each item as the configurator's GET /api/batch gives it (port,
description, serial, fromId, fromNetwork, toId, toNetwork, state, reason,
step, ok, error, restart, kind), with its own "exit"; "record" says why entries are not in the
record on disk ("" when they all are). With --json the plan goes to
standard error.

Every apply goes into the record on disk, as apply's do. The exit status
is the worst of the ports, in this order: 3 (a port missing, in use or
vanished), 4 (no answer, also a port not planned for it), 1 (a refusal,
values that did not verify, a tag that did not keep them over its restart,
another tag than the planned one, or a tag left without an ID because the
range ran out), 5 (an entry not saved in the record), 0 (all done or
skipped).

Ctrl+C (or the program told to end) stops keep going, cuts off every port
still at work, says how many were cut off and what each of their tags may
hold, and ends with exit status 130. Before the confirmation nothing has
been written.

Examples:
  pv-tag batch --ports COM8,COM9,COM10 --network 0300 --ids 20-40
  pv-tag batch --all --network 0300 --ids 20-40 --keep-going
  pv-tag batch --all --network 0300 --ids 1-63 --yes --json > batch.json
)";

constexpr std::string_view helpBatchHE =
    R"(שימוש: pv-tag batch (--ports COM8,COM9,... | --all) --network NNNN
                    --ids FROM-TO [--keep-going] [--yes] [--json] [--log]
                    [--record-dir DIR]

מגדיר כמה תגים בבת אחת, למשל אלה שמחוברים למפצל USB: כל תג מקבל את ה־Tag ID
הפנוי הבא בטווח ברשת, וכל יציאה עובדת לבדה, לפי אותם כללים של apply (שתי
קריאות תואמות לפני כתיבה, Air Rate ו־Filter נשמרים, אימות, שמירה, אתחול
וקריאה אחרי האתחול). יציאה אחת שנכשלת, נעלמת או שותקת אינה מעכבת או מכשילה
אחרת.

  --ports COM8,COM9   היציאות, מופרדות בפסיקים (באותיות גדולות או קטנות)
  --all               כל יציאת COM שיש לה VID:PID של USB (תג); האחרות
                      מצוינות בפלט השגיאות ומושמטות
  --network NNNN      ה־Network ID של הקבוצה, בדיוק ארבע ספרות
  --ids FROM-TO       טווח ה־Tag ID לחלוקה, 0 עד 63 (20-40; מספר אחד N
                      הוא N-N)
  --keep-going        אחרי היציאות שניתנו, כל תג שיחובר אחר כך נקרא ומוגדר
                      גם הוא, ללא שאלה נוספת, עד Ctrl+C
  --yes               להמשיך בלי לשאול

תחילה כל יציאה נקראת (דבר אינו נכתב) והתוכנית מוצגת: כל יציאה, המספר
הסידורי של התג, מה יש בו כעת ומה יהיה. תג שהרשומה שבדיסק כבר מכירה לפי
המספר הסידורי, עם ערכים אלה ברשת זו, מדולג; מספרים שהרשומה של עמדה כלשהי
מראה ברשת מדולגים; מספר בטווח שתג של הקבוצה כבר מחזיק ברשת שייך לו (הוא
שומר אותו) ולא לאחר; כשהטווח נגמר, היציאות הנותרות אינן מתוכננות, וכך גם
יציאה שהתג שלה לא אמר דבר 3 שניות אחרי תחילת התכנון ("no answer"; עם
--keep-going היא נקראת שוב). יציאה שמראה בהתחלה מספר סידורי אחר מזה שנקרא
בתכנון נכשלת לבדה, ודבר אינו נכתב אליה. אז pv-tag שואל פעם אחת ("להגדיר 6
תגים ברשת 0300? [y/N]"); כשהקלט התקני אינו מסוף נדרש --yes, ובלעדיו דבר
אינו נכתב (קוד יציאה 2).

בזמן ההגדרה, פלט השגיאות מקבל שורה לכל יציאה בכל שלב ("COM8 כותב",
"COM8 הושלם: Tag 20 / Network 0300, אושר אחרי האתחול", "COM12 נכשל: SETCFG
failed: ERROR") ובסוף סיכום ("6 הושלמו, 1 נכשלו, 1 דולגו"). התוצאה נכתבת
לפלט התקני: טבלה של כל היציאות, או עם --json אובייקט אחד:
  {"ok": true, "network": "0300", "from": 20, "to": 40, "items": [...],
   "counts": {"done", "failed", "skipped", "unplanned"}, "record": "",
   "exit": 0}
כל פריט כפי ש־GET /api/batch של התוכנה נותן אותו (port, description, serial,
fromId, fromNetwork, toId, toNetwork, state, reason, step, ok, error, restart, kind), עם
"exit" משלו; "record" מסביר למה רשומות אינן בדיסק ("" כשכולן שם). עם --json
התוכנית נכתבת לפלט השגיאות.

כל כתיבה נרשמת ברשומה שבדיסק, כמו ב־apply. קוד היציאה הוא החמור ביותר של
היציאות, בסדר הזה: 3 (יציאה חסרה, תפוסה או שנעלמה), 4 (אין תשובה, גם יציאה
שלא תוכננה בגללה), 1 (דחייה, ערכים שלא אומתו, תג שלא שמר אותם באתחול, תג אחר
מזה שתוכנן, או תג שנשאר ללא ID כי הטווח נגמר), 5 (רשומה שלא נשמרה), 0 (הכול
הושלם או דולג).

Ctrl+C (או בקשה לסיים) עוצר את ההמשך, קוטע כל יציאה שעדיין בעבודה, מציין
כמה נקטעו ומה כל תג שלהן עשוי להכיל, ומסתיים בקוד יציאה 130. לפני האישור
דבר עוד לא נכתב.

דוגמאות:
  pv-tag batch --ports COM8,COM9,COM10 --network 0300 --ids 20-40
  pv-tag batch --all --network 0300 --ids 20-40 --keep-going
  pv-tag batch --all --network 0300 --ids 1-63 --yes --json > batch.json
)";

// The words of the usage errors, one row for each kind in the order of
// `usageKind`: {0} the argument, {1} the value in quotes, {2} the command,
// {3} the commands that take the option, {4} portBeyondReach's words.
struct usageRow {
  usageKind key;
  std::array<std::string_view, languageCount> words;
};

constexpr usageRow usageRows[] = {
    {usageKind::noCommand,
     {"missing command: ports, read, apply, record or batch",
      "חסרה פקודה: ports, read, apply, record או batch"}},
    {usageKind::unknownCommand,
     {"unknown command {1} (ports, read, apply, record or batch)",
      "פקודה לא מוכרת: {1} (ports, read, apply, record או batch)"}},
    {usageKind::unknownOption, {"unknown option {0}", "אפשרות לא מוכרת: {0}"}},
    {usageKind::notForCommand, {"{0} is no option of {2}", "{0} אינה אפשרות של {2}"}},
    {usageKind::missingValue, {"{0} needs a value", "{0}: חסר ערך"}},
    {usageKind::unexpectedValue, {"{0} takes no value", "{0} אינה מקבלת ערך"}},
    {usageKind::extraArgument, {"unexpected argument {1}", "ארגומנט מיותר: {1}"}},
    {usageKind::missingPort,
     {"{2} needs the COM port (PORT), for example COM7", "{2}: חסרה יציאת COM (PORT), למשל COM7"}},
    {usageKind::badPort,
     {"{0}: {1} is not a COM port name (COM1 to COM999)",
      "{0}: {1} אינו שם של יציאת COM (COM1 עד COM999)"}},
    {usageKind::portsAndAll,
     {"{2} needs one of --ports COM8,COM9 or --all, not both",
      "{2}: נדרשת אחת מהן, --ports COM8,COM9 או --all"}},
    {usageKind::repeatedPort, {"--ports: {1} is listed twice", "--ports: {1} מופיעה פעמיים"}},
    {usageKind::badRange,
     {"{0}: {1} is not a range of Tag IDs; it must be FROM-TO within 0 to 63, FROM not above TO "
      "(or one number)",
      "{0}: {1} אינו טווח של Tag ID; נדרש FROM-TO מ־0 עד 63, FROM לא גדול מ־TO (או מספר אחד)"}},
    {usageKind::missingOption, {"{2} needs {0}", "{2}: חסרה {0}"}},
    {usageKind::badId,
     {"{0}: {1} is not a Tag ID; it must be a whole number from 0 to 63",
      "{0}: {1} אינו Tag ID; נדרש מספר שלם 0 עד 63"}},
    {usageKind::badNetwork,
     {"{0}: {1} is not a Network ID; it must be exactly four digits, 0000 to 9999",
      "{0}: {1} אינו Network ID; נדרשות בדיוק ארבע ספרות, 0000 עד 9999"}},
    {usageKind::badDate,
     {"{0}: {1} is not a date; it must be YYYY-MM-DD, like 2026-12-19",
      "{0}: {1} אינו תאריך; נדרש YYYY-MM-DD, למשל 2026-12-19"}},
    {usageKind::badLanguage,
     {"{0}: {1} is not a language; he or en", "{0}: {1} אינה שפה; he או en"}},
    {usageKind::expectAndYes,
     {"--expect-id and --yes together: give one of them",
      "--expect-id ו־--yes יחד: יש לבחור אחת מהן"}},
    {usageKind::csvAndJson,
     {"--csv and --json together: give one of them", "--csv ו־--json יחד: יש לבחור אחת מהן"}},
    {usageKind::planAndRange,
     {"--plan takes the place of --network and --ids: the plan gives each tag its values",
      "--plan במקום --network ו־--ids: התוכנית נותנת לכל תג את ערכיו"}},
    {usageKind::badPlan,
     {"{0}: {1} is not a plan's name (letters, digits, - _ .)",
      "{0}: {1} אינו שם של תוכנית (אותיות, ספרות, - _ .)"}},
    {usageKind::repeated, {"{0} is given twice", "{0} ניתנה פעמיים"}},
    {usageKind::foreignFolder,
     {"{0}: {1} is a Windows folder (a drive letter or a \\\\server share), not a folder of this "
      "system; a folder here is like /srv/records",
      "{0}: {1} היא תיקייה של Windows (אות כונן או שיתוף \\\\server), לא תיקייה של מערכת זו; "
      "תיקייה כאן נראית כמו /srv/records"}},
};

// The words of a kind in a case of its own: an option given without the
// command that takes it, a COM name past COM999, the record's filter.
constexpr usageRow optionWithoutCommand = {usageKind::notForCommand,
                                           {"{0} belongs to {3}", "{0}: נדרשת הפקודה {3}"}};
constexpr usageRow portPastCOM999 = {usageKind::badPort, {"{0}: {1} {4}", "{0}: {1} {4}"}};
constexpr usageRow recordNetwork = {usageKind::badNetwork,
                                    {"{0}: {1} is not a Network ID; it must be one to four digits",
                                     "{0}: {1} אינו Network ID; נדרשות אחת עד ארבע ספרות"}};

// The last two of several commands: "apply, record or batch".
constexpr std::array<std::string_view, languageCount> orWords = {" or ", " או "};

constexpr bool usageComplete() {
  std::size_t i = 0;
  for (const usageRow& r : usageRows) {
    if (static_cast<std::size_t>(r.key) != i++) return false;
    for (std::string_view w : r.words)
      if (w.empty()) return false;
  }
  return i == static_cast<std::size_t>(usageKind::count);
}
static_assert(usageComplete(), "words for each usage error, in the order of `usageKind`");

}  // namespace

std::string say(language lang, text t, std::initializer_list<std::string_view> values) {
  return fill(rows[static_cast<std::size_t>(t)].words[static_cast<std::size_t>(lang)], values);
}

std::string usageMessage(const usageError& e, language lang) {
  const usageRow* row = &usageRows[static_cast<std::size_t>(e.kind)];
  if (e.kind == usageKind::notForCommand && e.cmd == command::none) row = &optionWithoutCommand;
  // A COM name all the same, as Windows gives them past COM999.
  if (e.kind == usageKind::badPort && isCOMDeviceName(e.value) && !isOpenableCOMName(e.value))
    row = &portPastCOM999;
  if (e.kind == usageKind::badNetwork && e.cmd == command::record) row = &recordNetwork;
  const auto l = static_cast<std::size_t>(lang);
  // value of notForCommand: the commands that take the option,
  // "apply|record|batch" for several: "apply, record or batch".
  std::string owners = e.value;
  if (auto bar = e.value.rfind('|'); bar != std::string::npos) {
    std::string listed;
    for (char c : e.value.substr(0, bar))
      listed += c == '|' ? std::string(", ") : std::string(1, c);
    owners = listed + std::string(orWords[l]) + e.value.substr(bar + 1);
  }
  const std::string value = quoted(e.value), beyond = say(lang, text::portBeyondReach);
  return fill(row->words[l], {e.arg, value, commandName(e.cmd), owners, beyond});
}

std::string helpText(command c, language lang) {
  const bool he = lang == language::he;
  switch (c) {
    case command::ports:
      return std::string(he ? helpPortsHE : helpPortsEN);
    case command::read:
      return std::string(he ? helpReadHE : helpReadEN);
    case command::apply:
      return std::string(he ? helpApplyHE : helpApplyEN);
    case command::record:
      return std::string(he ? helpRecordHE : helpRecordEN);
    case command::batch:
      return std::string(he ? helpBatchHE : helpBatchEN) + batchPlanHelp(lang);
    case command::map:
      return mapHelp(lang);
    case command::none:
      break;
  }
  return std::string(he ? helpProgramHE : helpProgramEN);
}

}  // namespace pv::cli
