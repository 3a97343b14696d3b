#include "cli/texts.hpp"

#include <vector>

namespace pv::cli {

namespace {

struct pair {
  std::string_view en, he;
};

pair words(text t) {
  switch (t) {
    case text::portsHeader:
      return {"PORT\tDESCRIPTION\tMANUFACTURER\tVID:PID\tSERIAL",
              "יציאה\tתיאור\tיצרן\tVID:PID\tמס׳ סידורי"};
    case text::noPorts:
      return {"No COM ports found", "לא נמצאו יציאות COM"};
    case text::tagID:
      return {"Tag ID", "Tag ID"};
    case text::networkID:
      return {"Network ID", "Network ID"};
    case text::airRate:
      return {"Air rate", "Air Rate"};
    case text::filter:
      return {"Filter", "Filter"};
    case text::role:
      return {"Role", "תפקיד"};
    case text::roleTag:
      return {"tag", "תג"};
    case text::updated:
      return {"Tag updated and verified: Tag {0}, Network {1}",
              "התג עודכן ואומת: Tag {0}, Network {1}"};
    case text::readFailed:
      return {"Read failed: {0}", "הקריאה נכשלה: {0}"};
    case text::applyFailed:
      return {"Apply failed: {0}", "הכתיבה נכשלה: {0}"};
    case text::portFailed:
      return {"Port error: {0}", "שגיאת יציאה: {0}"};
    case text::listFailed:
      return {"Cannot list the COM ports: {0}", "לא ניתן למנות את יציאות ה־COM: {0}"};
    case text::idChange:
      return {
          "The tag has Tag ID {0}; changing it to {1} needs --expect-id {0} (or --yes). "
          "Nothing was written.",
          "לתג יש Tag ID {0}; שינוי ל־{1} מחייב --expect-id {0} (או --yes). "
          "דבר לא נכתב לתג."};
    case text::seeHelp:
      return {"See '{0}'.", "ראה '{0}'."};
    case text::interrupted:
      return {"Interrupted: the port is closed.", "הופסק: היציאה נסגרה."};
    case text::stateUnchanged:
      return {"Nothing was written to the tag: it keeps its settings.",
              "דבר לא נכתב לתג: הגדרותיו לא השתנו."};
    case text::stateUnsaved:
      return {
          "The tag may hold some of the new values, but they were not saved; its saved "
          "settings come back when it restarts. Read it and apply again.",
          "ייתכן שחלק מהערכים החדשים נמצאים בתג, אך הם לא נשמרו; ההגדרות השמורות יחזרו "
          "כשהתג יאותחל. קרא את התג והחל שוב."};
    case text::stateMaybeSaved:
      return {
          "The new values were written and verified; whether the tag saved them is not "
          "known. Read it after a restart and apply again if they are not there.",
          "הערכים החדשים נכתבו ואומתו; לא ידוע אם התג שמר אותם. קרא את התג אחרי אתחול והחל "
          "שוב אם הם אינם שם."};
    case text::stateSaved:
      return {
          "The new values were written, verified and saved; the tag's restart did not "
          "finish. Unplug the tag and plug it in again to restart it.",
          "הערכים החדשים נכתבו, אומתו ונשמרו; אתחול התג לא הסתיים. נתק את התג וחבר אותו "
          "שוב כדי לאתחל אותו."};
    case text::stepReading:
      return {"Reading the tag", "קורא את התג"};
    case text::stepWriting:
      return {"Writing the new values", "כותב את הערכים החדשים"};
    case text::stepVerifying:
      return {"Verifying", "מאמת"};
    case text::stepSaving:
      return {"Saving", "שומר"};
    case text::stepRestarting:
      return {"Restarting the tag", "מאתחל את התג"};
    case text::stepWaiting:
      return {"Waiting for the tag to come back after its restart", "ממתין שהתג יחזור אחרי האתחול"};
    case text::restartConfirmed:
      return {"The tag came back after its restart with its new values.",
              "התג חזר אחרי האתחול עם ערכיו החדשים."};
    case text::restartLost:
      return {
          "The tag did not keep its new values over the restart ({0}). Apply again; if it "
          "happens again, the tag does not save its settings.",
          "התג לא שמר את ערכיו החדשים באתחול ({0}). החל שוב; אם זה חוזר, התג אינו שומר את "
          "הגדרותיו."};
    case text::restartUnseen:
      return {"The tag was not seen after its restart ({0}). Read it to check its values.",
              "התג לא נראה אחרי האתחול ({0}). קרא אותו כדי לבדוק את ערכיו."};
    case text::interruptedWatching:
      return {
          "Interrupted while waiting for the tag after its restart: the new values were "
          "written, verified and saved; whether the tag kept them is not known. Read it to "
          "check.",
          "הופסק בזמן ההמתנה לתג אחרי האתחול: הערכים החדשים נכתבו, אומתו ונשמרו; לא ידוע "
          "אם התג שמר אותם. קרא אותו כדי לבדוק."};
    case text::recordNotSaved:
      return {"The record could not be saved: {0}. The apply is not in the record on disk.",
              "לא ניתן לשמור ברשומה: {0}. הכתיבה אינה מופיעה ברשומה שבדיסק."};
    case text::recordHeader:
      return {"DATE AND TIME\tSTATION\tPORT\tSERIAL\tFROM\tTO\tRESTART\tOUTCOME",
              "תאריך ושעה\tעמדה\tיציאה\tמס׳ סידורי\tמ־\tל־\tאתחול\tתוצאה"};
    case text::outcomeOK:
      return {"ok", "הצליח"};
    case text::outcomeFailed:
      return {"failed: {0}", "נכשל: {0}"};
    case text::restartConfirmedWord:
      return {"confirmed", "אושר"};
    case text::restartLostWord:
      return {"lost", "אבד"};
    case text::restartUnseenWord:
      return {"unseen", "לא נראה"};
    case text::noEntries:
      return {"No entries in the record at {0}", "אין רשומות ב־{0}"};
    case text::noRecordYet:
      return {"No record yet: {0}", "אין עדיין רשומה: {0}"};
    case text::recordUnusable:
      return {"The record cannot be read: {0}", "לא ניתן לקרוא את הרשומה: {0}"};
    case text::unreadableLines:
      return {"{0} (skipped)", "{0} (דולגו)"};
  }
  return {"", ""};
}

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

Options of every command:
  --json             the result as one JSON object on standard output
  --log              the exchange with the tag on standard error, as the
                     page's log shows it
  --lang he|en       the language of the messages (default: the system's)
  --record-dir DIR   the record folder (default: ZORIVANTEL_PV_RECORD_DIR,
                     else the user's own)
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
  130  interrupted (Ctrl+C, or the program was told to end)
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

אפשרויות לכל פקודה:
  --json             התוצאה כאובייקט JSON אחד בפלט התקני
  --log              התקשורת עם התג בפלט השגיאות, כפי שהיא מוצגת בלוג של הדף
  --lang he|en       שפת ההודעות (ברירת מחדל: שפת המערכת)
  --record-dir DIR   תיקיית הרשומה (ברירת מחדל: ZORIVANTEL_PV_RECORD_DIR,
                     אחרת התיקייה של המשתמש)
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
  130  הופסק (Ctrl+C, או שהתוכנית התבקשה להסתיים)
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
           not; "restart" is "confirmed", "lost" (then also "error",
           "exit": 1 and "ok": false) or "unseen". A failed apply gives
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
           "confirmed"}: "record" ריק כשהרשומה נשמרה, אחרת הסיבה;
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
                       restart, version
  --json               {"entries": [...], "folder": "...", "ok": true,
                       "unreadable": N}, each entry as GET /api/records
                       gives it
  --record-dir DIR     the record folder (default: ZORIVANTEL_PV_RECORD_DIR,
                       else the user's own)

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
                       toId, toNetwork, ok, error, restart, version
  --json               {"entries": [...], "folder": "...", "ok": true,
                       "unreadable": N}, כל רשומה כפי ש־GET /api/records נותן
  --record-dir DIR     תיקיית הרשומה (ברירת מחדל: ZORIVANTEL_PV_RECORD_DIR,
                       אחרת התיקייה של המשתמש)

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

}  // namespace

std::string say(language lang, text t, std::initializer_list<std::string_view> values) {
  const pair p = words(t);
  return fill(lang == language::he ? p.he : p.en, values);
}

std::string usageMessage(const usageError& e, language lang) {
  const bool he = lang == language::he;
  const std::string arg = e.arg, value = quoted(e.value);
  const std::string cmd(commandName(e.cmd));
  switch (e.kind) {
    case usageKind::noCommand:
      return he ? "חסרה פקודה: ports, read, apply או record"
                : "missing command: ports, read, apply or record";
    case usageKind::unknownCommand:
      return he ? "פקודה לא מוכרת: " + value + " (ports, read, apply או record)"
                : "unknown command " + value + " (ports, read, apply or record)";
    case usageKind::unknownOption:
      return he ? "אפשרות לא מוכרת: " + arg : "unknown option " + arg;
    case usageKind::notForCommand: {
      // value: the commands that take the option, "apply|record" for two.
      std::string owners = e.value, ownersHe = e.value;
      if (auto bar = e.value.find('|'); bar != std::string::npos) {
        owners = e.value.substr(0, bar) + " or " + e.value.substr(bar + 1);
        ownersHe = e.value.substr(0, bar) + " או " + e.value.substr(bar + 1);
      }
      return cmd.empty() ? (he ? arg + ": נדרשת הפקודה " + ownersHe : arg + " belongs to " + owners)
                         : (he ? arg + " אינה אפשרות של " + cmd : arg + " is no option of " + cmd);
    }
    case usageKind::missingValue:
      return he ? arg + ": חסר ערך" : arg + " needs a value";
    case usageKind::unexpectedValue:
      return he ? arg + " אינה מקבלת ערך" : arg + " takes no value";
    case usageKind::extraArgument:
      return he ? "ארגומנט מיותר: " + value : "unexpected argument " + value;
    case usageKind::missingPort:
      return he ? cmd + ": חסרה יציאת COM (PORT), למשל COM7"
                : cmd + " needs the COM port (PORT), for example COM7";
    case usageKind::badPort:
      return he ? "PORT: " + value + " אינו שם של יציאת COM (COM1 עד COM999)"
                : "PORT: " + value + " is not a COM port name (COM1 to COM999)";
    case usageKind::missingOption:
      return he ? cmd + ": חסרה " + arg : cmd + " needs " + arg;
    case usageKind::badId:
      return he ? arg + ": " + value + " אינו Tag ID; נדרש מספר שלם 0 עד 63"
                : arg + ": " + value + " is not a Tag ID; it must be a whole number from 0 to 63";
    case usageKind::badNetwork:
      if (e.cmd == command::record)
        return he ? arg + ": " + value + " אינו Network ID; נדרשות אחת עד ארבע ספרות"
                  : arg + ": " + value + " is not a Network ID; it must be one to four digits";
      return he ? arg + ": " + value + " אינו Network ID; נדרשות בדיוק ארבע ספרות, 0000 עד 9999"
                : arg + ": " + value +
                      " is not a Network ID; it must be exactly four digits, 0000 to 9999";
    case usageKind::badLanguage:
      return he ? arg + ": " + value + " אינה שפה; he או en"
                : arg + ": " + value + " is not a language; he or en";
    case usageKind::badDate:
      return he ? arg + ": " + value + " אינו תאריך; נדרש YYYY-MM-DD, למשל 2026-12-19"
                : arg + ": " + value + " is not a date; it must be YYYY-MM-DD, like 2026-12-19";
    case usageKind::csvAndJson:
      return he ? "--csv ו־--json יחד: יש לבחור אחת מהן"
                : "--csv and --json together: give one of them";
    case usageKind::expectAndYes:
      return he ? "--expect-id ו־--yes יחד: יש לבחור אחת מהן"
                : "--expect-id and --yes together: give one of them";
    case usageKind::repeated:
      return he ? arg + " ניתנה פעמיים" : arg + " is given twice";
  }
  return {};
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
    case command::none:
      break;
  }
  return std::string(he ? helpProgramHE : helpProgramEN);
}

}  // namespace pv::cli
