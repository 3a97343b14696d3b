// The page's catalogue in node: every text in both languages exactly as
// the page must show them, and how texts are looked up and filled in.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { T, translate } from '../../src/web/page/texts.js';

// [English, Hebrew] for every key, exactly as the page must show them,
// typographic characters included.
const EXPECTED = {
  subtitle: [
    "Standalone Tag ID and Network ID configuration through a computer COM port",
    "אפליקציה עצמאית להגדרת Tag ID ו־Network ID דרך יציאת COM"],
  connection: [
    "Tag Connection",
    "חיבור לתג"],
  disconnected: [
    "Disconnected",
    "מנותק"],
  connected: [
    "Connected to {port}",
    "מחובר ל־{port}"],
  busy: [
    "Working…",
    "מבצע פעולה…"],
  port: [
    "COM Port",
    "יציאת COM"],
  refresh: [
    "Refresh Ports",
    "רענן יציאות"],
  connect: [
    "Connect Tag",
    "חבר תג"],
  disconnect: [
    "Disconnect",
    "נתק"],
  connectNote: [
    "Connect the tag directly to the computer, choose its COM port, and press Connect Tag. No special browser, BAT file, installation, or A0 connection is required.",
    "חבר את התג ישירות למחשב, בחר את יציאת ה־COM ולחץ “חבר תג”. אין צורך בדפדפן מיוחד, BAT, התקנה או חיבור ל־A0."],
  settings: [
    "Tag Settings",
    "הגדרות תג"],
  read: [
    "Read Tag",
    "קרא מהתג"],
  apply: [
    "Apply, Verify & Restart",
    "החל, אמת ואתחל"],
  settingsNote: [
    "The existing state is read automatically when the tag connects. Network ID is always four digits, from 0000 to 9999. Changing Tag ID requires an explicit warning and confirmation. Read does not disable reporting. Apply preserves Air Rate and Filter, verifies the values, enables reporting, saves, and restarts.",
    "המצב הקיים נקרא אוטומטית בעת החיבור. Network ID תמיד מכיל 4 ספרות, מ־0000 עד 9999. לפני שינוי Tag ID תופיע אזהרה ואישור. הקריאה אינה מכבה Reporting. הכתיבה שומרת Air Rate ו־Filter, מאמתת את הערכים, מפעילה Reporting, שומרת ומאתחלת."],
  notRead: [
    "Tag settings have not been read yet — defaults cannot be written.",
    "הגדרות התג טרם נקראו — לא ניתן לכתוב ערכי ברירת מחדל."],
  current: [
    "Tag {id} / Network {network} / Air {air} / Filter {filter}",
    "תג {id} / רשת {network} / Air {air} / Filter {filter}"],
  updated: [
    "Tag updated and verified: Tag {id}, Network {network}",
    "התג עודכן ואומת: Tag {id}, Network {network}"],
  logTitle: [
    "Communication Log",
    "לוג תקשורת"],
  clear: [
    "Clear Log",
    "נקה לוג"],
  showRanges: [
    "Show RANGE lines too",
    "הצג גם שורות RANGE"],
  exit: [
    "Exit Application",
    "סגור אפליקציה"],
  invalid: [
    "Tag ID must be 0–63 and Network ID must contain exactly four digits, from 0000 to 9999.",
    "Tag ID חייב להיות 0–63 ו־Network ID חייב להכיל בדיוק 4 ספרות, בין 0000 ל־9999."],
  noPorts: [
    "No COM ports found",
    "לא נמצאו יציאות COM"],
  requestFailed: [
    "Operation failed",
    "הפעולה נכשלה"],
  connectedReadFailed: [
    "The tag is connected, but its settings could not be read: {error}. Press Read Tag to retry.",
    "התג מחובר, אך קריאת ההגדרות נכשלה: {error}. לחץ “קרא מהתג” כדי לנסות שוב."],
  readBeforeApply: [
    "The tag’s existing state must be read successfully before settings can be changed.",
    "יש לקרוא בהצלחה את המצב הקיים של התג לפני שניתן לשנות הגדרות."],
  idChangeWarning: [
    "Warning: you are about to change Tag ID from {old} to {next}. Mappings that use T{old} will not recognize this tag until they are updated. Continue?",
    "אזהרה: אתה עומד לשנות את Tag ID מ־{old} ל־{next}. שיוכים המשתמשים ב־T{old} לא יזהו את התג עד שיעודכנו. להמשיך?"],
};

// Texts the page adds beside those 27, for the features that come next to
// them (port details, the run's record, provisioning, progress, failures); the same exactness
// and typographic care hold for these.
const ADDED = {
  portSerial: [
    "SN {serial}",
    "מס׳ סידורי {serial}"],
  provision: ["Provision several tags", "הגדרת כמה תגים ברצף"],
  historyTitle: ["Tags configured this run", "תגים שהוגדרו בהרצה זו"],
  historyEmpty: ["No tag has been configured in this run yet.", "עדיין לא הוגדר אף תג בהרצה זו."],
  downloadCsv: ["Download CSV", "הורד CSV"],
  downloadLog: ["Download log", "הורד לוג"],
  colTime: ["Time", "שעה"],
  colPort: ["Port", "יציאה"],
  colChange: ["Change (Tag / Network)", "שינוי (תג / רשת)"],
  colResult: ["Result", "תוצאה"],
  historyOk: ["✓ Verified", "✓ אומת"],
  duplicateId: [
    "Note: Tag ID {next} was already given to a tag on Network {network} at {time} in this run.",
    "שים לב: בהרצה זו כבר ניתן Tag ID {next} לתג ב־Network {network}, בשעה {time}."],
  alreadyConfigured: [
    "This tag (Tag\u00a0{id},\u00a0Network\u00a0{network}) was configured at {time} and has been disconnected. You can plug in the next tag.",
    "תג זה (Tag\u00a0{id},\u00a0Network\u00a0{network}) הוגדר בשעה {time} ונותק. אפשר לחבר את התג הבא."],
  allTaken: [
    "All 64 Tag IDs on Network {network} were already given in this run; the fields show the tag’s own values.",
    "כל 64 ערכי ה־Tag ID ב־Network {network} כבר ניתנו בהרצה זו; בשדות מוצגים ערכי התג עצמו."],
  // The batch, its plan and its dialog.
  batchNetwork: ["Network for this batch", "רשת לאצווה זו"],
  batchFrom: ["Tag IDs from", "Tag ID מ־"],
  batchTo: ["to", "עד"],
  batchStart: ["Start batch", "התחל אצווה"],
  batchInvalid: [
    "The batch needs a Network ID of four digits and Tag IDs from 0 to 63, the first no larger than the last.",
    "לאצווה נדרשים Network ID בן 4 ספרות וטווח Tag ID בין 0 ל־63, שבו הערך הראשון אינו גדול מהאחרון."],
  planTitle: ["Start this batch?", "להתחיל את האצווה?"],
  planText: [
    "Each tag plugged in gets the next free Tag ID from {from} to {to} on network {network}; IDs already given are skipped.",
    "כל תג שיחובר יקבל את ה־Tag ID הפנוי הבא מ־{from} עד {to} ברשת {network}; מספרים שכבר ניתנו ידולגו."],
  planOk: ["Start", "התחל"],
  planCancel: ["Cancel", "ביטול"],
  batchActive: [
    "Batch: Tag IDs {from}–{to} on network {network}. Untick the box to end it.",
    "אצווה: Tag ID {from}–{to} ברשת {network}. כדי לסיים אותה, בטל את הסימון."],
  plugNext: ["The batch is ready: plug in the next tag.", "האצווה מוכנה: חבר את התג הבא."],
  rangeTaken: [
    "Every Tag ID from {from} to {to} on Network {network} was already given in this run; the fields show the tag’s own values.",
    "כל ערכי ה־Tag ID מ־{from} עד {to} ב־Network {network} כבר ניתנו בהרצה זו; בשדות מוצגים ערכי התג עצמו."],
  readKept: [
    "Read again: the tag holds Tag {id} / Network {network}. The fields keep this batch’s proposal, Tag {next} / Network {nextNetwork}.",
    "נקרא שוב: בתג שמורים Tag {id} / Network {network}. בשדות נשארת ההצעה של האצווה, Tag {next} / Network {nextNetwork}."],
  // Several tags at once, on several ports in parallel, and the log's filter by port.
  severalTitle: ["Several tags at once", "כמה תגים בבת אחת"],
  severalOpen: ["Configure the tags on several ports in parallel", "הגדרת התגים שבכמה יציאות במקביל"],
  severalNote: [
    "Plug the tags into a USB hub, tick their ports, choose a network and a range of Tag IDs, and press Plan. Nothing is written to a tag before you confirm the plan.",
    "חבר את התגים למפצל USB, סמן את היציאות שלהם, בחר רשת וטווח Tag ID ולחץ “תכנן”. דבר אינו נכתב לתג לפני שתאשר את התוכנית."],
  sevPorts: ["Ports", "יציאות"],
  sevPortConnected: ["connected on this page; disconnect it first", "מחוברת בדף זה; נתק אותה תחילה"],
  sevNetwork: ["Network for these tags", "רשת לתגים אלה"],
  sevKeepGoing: [
    "Keep going: configure tags plugged in while the batch runs, with the next free ID, without asking again",
    "המשך ברצף: תגים שיחוברו בזמן שהאצווה רצה יוגדרו עם ה־Tag ID הפנוי הבא, בלי לשאול שוב"],
  sevPlan: ["Plan", "תכנן"],
  sevNoneChosen: ["Tick at least one port.", "סמן לפחות יציאה אחת."],
  sevColSerial: ["Serial number", "מס׳ סידורי"],
  sevColNow: ["Now (Tag / Network)", "כעת (תג / רשת)"],
  sevColNext: ["Will become (Tag / Network)", "אחרי ההגדרה (תג / רשת)"],
  sevColProgress: ["Progress", "התקדמות"],
  sevSkipped: [
    "The record shows this tag already configured with these values, so it is left as it is.",
    "כבר מוגדר בערכים אלה לפי הרשומה, ולכן לא ישונה."],
  sevUnplanned: ["Not planned: no free Tag ID is left in the range.", "לא תוכנן: לא נותר Tag ID פנוי בטווח."],
  sevNoAnswer: [
    "Not planned: the tag on this port did not answer (with keep going, it is read again).",
    "לא תוכנן: התג ביציאה זו לא ענה (עם “המשך ברצף” הוא ייקרא שוב)."],
  sevReadFailed: ["The tag on this port could not be read.", "לא ניתן היה לקרוא את התג ביציאה זו."],
  sevStart: ["Start", "התחל"],
  sevNothing: [
    "No port of this plan is to be configured. Tick Keep going to wait for tags to be plugged in, or plan again.",
    "אין בתוכנית יציאה שתוגדר. סמן “המשך ברצף” כדי להמתין לתגים שיחוברו, או תכנן שוב."],
  sevConfirmTitle: ["Configure these tags?", "להגדיר את התגים?"],
  sevConfirmOne: [
    "1 tag on network {network} gets Tag ID {ids}: it is written, verified, saved and restarted.",
    "תג אחד ברשת {network} יקבל את Tag ID {ids}: הוא ייכתב, יאומת, יישמר ויאותחל."],
  sevConfirmMany: [
    "{count} tags on network {network} get Tag IDs {ids}: each is written, verified, saved and restarted, all at once.",
    "{count} תגים ברשת {network} יקבלו את ה־Tag ID {ids}: כל אחד ייכתב, יאומת, יישמר ויאותחל, כולם במקביל."],
  sevConfirmNone: ["No tag of the plan is configured now.", "אף תג בתוכנית לא יוגדר עכשיו."],
  sevConfirmKeepGoing: [
    "Keep going is on: every tag plugged in while the batch runs is configured on network {network} with the next free Tag ID from {from} to {to}, without asking again.",
    "“המשך ברצף” פעיל: כל תג שיחובר בזמן שהאצווה רצה יוגדר ברשת {network} עם ה־Tag ID הפנוי הבא מ־{from} עד {to}, בלי לשאול שוב."],
  sevWaiting: ["Waiting", "ממתין"],
  sevDone: ["✓ Configured and verified", "✓ הוגדר ואומת"],
  sevConfirmed: ["✓ Configured, and kept its settings over the restart", "✓ הוגדר, וההגדרות נשמרו אחרי האתחול"],
  sevUnseen: ["✓ Configured and verified; not back within 20 s of its restart", "✓ הוגדר ואומת; לא חזר תוך 20 שניות מהאתחול"],
  sevFailed: ["The configuration failed.", "ההגדרה נכשלה."],
  sevOtherTag: [
    "Another tag is on this port than the one planned: nothing was written to it. Plan again.",
    "ביציאה זו מחובר תג אחר מזה שתוכנן: דבר לא נכתב אליו. תכנן שוב."],
  sevStop: ["Stop keep-going", "עצור את ההמשך ברצף"],
  sevKeepGoingOn: ["Keep going: plug in the next tag; it gets the next free Tag ID.", "המשך ברצף: חבר את התג הבא; הוא יקבל את ה־Tag ID הפנוי הבא."],
  sevStopped: ["Keep going stopped: the tags under way are finishing.", "ההמשך ברצף נעצר: התגים שבתהליך מסיימים."],
  sevSummary: ["{done} done, {failed} failed, {skipped} skipped", "{done} הושלמו, {failed} נכשלו, {skipped} דולגו"],
  sevSummaryRunning: [
    "{running} under way, {done} done, {failed} failed, {skipped} skipped",
    "{running} בתהליך, {done} הושלמו, {failed} נכשלו, {skipped} דולגו"],
  sevExitOne: [
    "1 tag is being configured right now. Exiting now cuts it off in the middle, and it may be left with part of its new settings. Exit anyway?",
    "תג אחד מוגדר ברגע זה. יציאה עכשיו תקטע אותו באמצע, והוא עלול להישאר עם חלק מההגדרות החדשות. לצאת בכל זאת?"],
  sevExitMany: [
    "{count} tags are being configured right now. Exiting now cuts them off in the middle, and they may be left with part of their new settings. Exit anyway?",
    "{count} תגים מוגדרים ברגע זה. יציאה עכשיו תקטע אותם באמצע, והם עלולים להישאר עם חלק מההגדרות החדשות. לצאת בכל זאת?"],
  logPort: ["Lines of", "שורות של"],
  logPortAll: ["All ports", "כל היציאות"],
  // The settings box: stale values, and a tag done.
  staleFailed: [
    "These values were read before the operation that failed; the tag may hold others now. Read Tag reads it again.",
    "ערכים אלה נקראו לפני הפעולה שנכשלה; ייתכן שבתג שמורים כעת ערכים אחרים. “קרא מהתג” יקרא אותו שוב."],
  staleGone: ["{port} is no longer connected: these values were read before.", "היציאה {port} אינה מחוברת עוד: ערכים אלה נקראו קודם לכן."],
  doneNext: [
    "Tag\u00a0{id}\u00a0/\u00a0Network\u00a0{network} was configured and verified at {time}, and the tag has been let go. Plug in the next tag.",
    "התג הוגדר ואומת בשעה {time} (Tag\u00a0{id}\u00a0/\u00a0Network\u00a0{network}) ושוחרר. חבר את התג הבא."],
  emptyTagId: ["Enter a Tag ID from 0 to 63.", "יש להזין Tag ID בין 0 ל־63."],
  emptyNetworkId: ["Enter a Network ID of four digits.", "יש להזין Network ID בן 4 ספרות."],
  programEnded: [
    "The program is no longer running, so this page cannot reach it (reloading or closing the page ends it). To go on, start ZORIVANTEL PV Tag Configurator again: it opens a new page of its own.",
    "התוכנה כבר אינה פועלת, ולכן הדף אינו יכול להגיע אליה (רענון הדף או סגירתו מסיימים אותה). כדי להמשיך, הפעל שוב את ZORIVANTEL PV Tag Configurator: היא תפתח דף חדש משלה."],
  // The progress of an operation.
  stepOpening: ["Opening the port", "פותח את היציאה"],
  stepReading: ["Reading the tag", "קורא מהתג"],
  stepWriting: ["Writing the settings", "כותב את ההגדרות"],
  stepVerifying: ["Verifying", "מאמת"],
  stepSaving: ["Saving", "שומר"],
  stepRestarting: ["Restarting the tag", "מאתחל את התג"],
  stepConfirming: ["Reading the tag after its restart", "קורא מהתג לאחר האתחול"],
  timeLeft: ["{step} — about {seconds} s left", "{step} — נותרו כ־{seconds} שניות"],
  // The page's own words beside the server's failures.
  failVerify: ["The tag did not keep the values written to it.", "התג לא שמר את הערכים שנכתבו אליו."],
  failInUse: ["Another program is using this port. Close it and try again.", "תוכנה אחרת משתמשת ביציאה זו. סגור אותה ונסה שוב."],
  failGone: ["The tag is not connected any more. Check the cable, then choose its port again.", "התג אינו מחובר עוד. בדוק את הכבל ובחר שוב את היציאה שלו."],
  failNoAnswer: ["The tag did not answer. Check that it is plugged in firmly, then try again.", "התג לא ענה. ודא שהוא מחובר היטב, ונסה שוב."],
  failRefused: ["The tag refused the value sent to it.", "התג דחה את הערך שנשלח אליו."],
  failReplaced: ["A different tag is connected than the one read. Read it again before applying.", "מחובר תג אחר מזה שנקרא. קרא אותו שוב לפני הכתיבה."],
  failBeyondReach: [
    "This port's number is above COM999, and the program opens COM1 to COM999 only. On Windows, give the port a lower number in the Device Manager (the port's Properties, Port Settings, Advanced, COM Port Number), then choose it again.",
    "מספר היציאה גבוה מ־COM999, והתוכנה פותחת רק את COM1 עד COM999. ב־Windows תן ליציאה מספר נמוך יותר במנהל ההתקנים (המאפיינים של היציאה, Port Settings, Advanced, COM Port Number) ובחר אותה שוב."],
  // What the air-rate and filter codes mean.
  airCode: ["Air {air} = air rate {rate}, written back as it is, as code {air}", "Air {air} = קצב שידור {rate}; הוא נכתב בחזרה כפי שהוא, כקוד {air}"],
  filterOn: ["Filter 1 = range filter on", "Filter 1 = מסנן הטווח פעיל"],
  filterOff: ["Filter 0 = range filter off", "Filter 0 = מסנן הטווח כבוי"],
  colRestart: ["After restart", "אחרי האתחול"],
  restartWaiting: ["Waiting for the tag…", "ממתין לתג…"],
  restartConfirmed: ["✓ Settings kept", "✓ ההגדרות נשמרו"],
  restartLost: ["✗ The tag did not keep its new settings", "✗ התג לא שמר את ההגדרות החדשות"],
  restartUnseen: ["Not back within 20 s", "לא חזר תוך 20 שניות"],
  // The record on disk: the next free ID and earlier applies of every station.
  rangeFull: [
    "Every Tag ID from {from} to {to} on Network {network} was already given, as the record shows; the fields show the tag’s own values.",
    "כל ערכי ה־Tag ID מ־{from} עד {to} ב־Network {network} כבר ניתנו לפי הרשומה; בשדות מוצגים ערכי התג עצמו."],
  proposalTaken: [
    "Tag ID {id} was given meanwhile at another station; the fields now propose Tag {next} / Network {network}. Press again to apply.",
    "Tag ID {id} ניתן בינתיים בעמדה אחרת; בשדות מוצע כעת Tag {next} / Network {network}. לחץ שוב כדי להחיל."],
  duplicateWhere: ["It was given at station {station} on {date}.", "הוא ניתן בעמדה {station} בתאריך {date}."],
  duplicateRecord: [
    "Note: the record shows Tag ID {next} was already given to a tag on Network {network} at station {station} on {date} at {time}.",
    "שים לב: לפי הרשומה כבר ניתן Tag ID {next} לתג ב־Network {network}, בעמדה {station} בתאריך {date}, בשעה {time}."],
  // A tag without a serial number whose values match a record.
  sameTagTitle: ["The same tag?", "אותו תג?"],
  sameTagQuestion: [
    "Tag {id} / {network} was given to a tag at {time} — is this the same tag?",
    "Tag {id} / {network} ניתן לתג בשעה {time} — האם זה אותו תג?"],
  sameTag: ["Same tag", "אותו תג"],
  anotherTag: ["Another tag: give it the next free ID", "תג אחר: תן לו את ה־Tag ID הפנוי הבא"],
  // The record card: its added columns, where the record lives, and a record that cannot be saved.
  colDate: ["Date", "תאריך"],
  colDevice: ["Device", "התקן"],
  downloadJson: ["Download JSON", "הורד JSON"],
  // The card's second view, All records: every station's applies in the record.
  recordView: ["Show", "הצג"],
  viewThisRun: ["This run", "הרצה זו"],
  viewAllRecords: ["All records", "כל הרשומה"],
  colStation: ["Station", "עמדה"],
  recordsNetwork: ["Only Network ID (empty: every network)", "רק Network ID (ריק: כל הרשתות)"],
  recordsLoading: ["Reading the record…", "קורא את הרשומה…"],
  recordsCount: ["{count} applies of every station shown, newest first.", "מוצגות {count} פעולות של כל העמדות, מהחדשה לישנה."],
  recordsEmpty: ["The record holds no applies yet.", "ברשומה עדיין אין אף פעולה."],
  recordsEmptyNetwork: ["The record holds no applies on Network {network}.", "ברשומה אין אף פעולה ב־Network {network}."],
  recordsFailed: ["The record could not be read:", "לא ניתן היה לקרוא את הרשומה:"],
  recordsUnreadable: [
    "{count} lines of the record’s files could not be read and are not shown.",
    "{count} שורות בקובצי הרשומה לא ניתנו לקריאה ואינן מוצגות."],
  recordsOlder: ["Show older", "הצג ישנות יותר"],
  labelsLink: ["Print labels for this network’s tags", "הדפסת תוויות לתגים של רשת זו"],
  recordWhere: ["The record is kept in {folder} (station {station}).", "הרשומה נשמרת בתיקייה {folder} (עמדה {station})."],
  recordShared: ["Other stations share it: {stations}.", "עמדות נוספות משתמשות בה: {stations}."],
  recordProblem: [
    "The record cannot be saved: {problem}. {kept} lines are kept in memory until the folder works again.",
    "לא ניתן לשמור את הרשומה: {problem}. {kept} שורות נשמרות בזיכרון עד שהתיקייה תעבוד שוב."],
  recordStationProblem: ["The record on disk: {problem}.", "הרשומה שבדיסק: {problem}."],
  applyNotSaved: ["The last apply was not saved in the record on disk: {reason}.", "הפעולה האחרונה לא נשמרה ברשומה שבדיסק: {reason}."],
  recordKept: ["The record of the applies is kept in {folder}.", "The record of the applies is kept in {folder}."],
  restartLostAlert: [
    "The tag on {port} did not keep its new settings (Tag {id}, Network {network}): after its restart it read back other values.",
    "התג ב־{port} לא שמר את ההגדרות החדשות (Tag {id}, Network {network}): אחרי האתחול נקראו ממנו ערכים אחרים."],
  heldUnchanged: ["Tag unchanged", "התג לא השתנה"],
  heldUnsaved: ["Not saved on the tag", "לא נשמר בתג"],
  heldMaybeSaved: ["May be saved on the tag", "ייתכן שנשמר בתג"],
  heldSaved: ["Saved on the tag", "נשמר בתג"],
  // The page's words for any failure, the check after a restart, a second
  // tab, a tag configured on another network, the record's filtered count.
  failOpen: [
    "The port could not be opened.",
    "לא ניתן היה לפתוח את היציאה."],
  failRead: [
    "The tag could not be read.",
    "לא ניתן היה לקרוא את התג."],
  failApply: [
    "The tag could not be configured.",
    "לא ניתן היה להגדיר את התג."],
  failPorts: [
    "The list of COM ports could not be read.",
    "לא ניתן היה לקרוא את רשימת יציאות ה־COM."],
  failOther: [
    "The operation failed.",
    "הפעולה נכשלה."],
  checkWait: [
    "Checking Tag {id} / Network {network} on {port} after its restart — about {seconds} s left",
    "בודק את Tag {id} / Network {network} ב־{port} לאחר האתחול — נותרו כ־{seconds} שניות"],
  checkWaitMost: [
    "Checking Tag {id} / Network {network} on {port} after its restart — at most {seconds} s left",
    "בודק את Tag {id} / Network {network} ב־{port} לאחר האתחול — נותרו לכל היותר {seconds} שניות"],
  checkNote: [
    "Wait until the check after the restart is done before unplugging the tag: a tag unplugged before then is on record as “Not back within 20 s”, its new settings unconfirmed.",
    "המתן עד שהבדיקה שלאחר האתחול תסתיים לפני שתנתק את התג: תג שינותק לפני כן יירשם כ־“לא חזר תוך 20 שניות”, וההגדרות החדשות שלו לא יאושרו."],
  alreadyConfiguredChecking: [
    "This tag (Tag\u00a0{id},\u00a0Network\u00a0{network}) was configured at {time} and has been disconnected. Leave it plugged in until the check after its restart is done.",
    "תג זה (Tag\u00a0{id},\u00a0Network\u00a0{network}) הוגדר בשעה {time} ונותק. השאר אותו מחובר עד שהבדיקה שלאחר האתחול תסתיים."],
  checkLost: [
    "The check after the restart found that the tag on {port} did not keep Tag {id} / Network {network}. Set it aside, or plug it in again to configure it once more.",
    "הבדיקה שלאחר האתחול מצאה שהתג ב־{port} לא שמר את Tag {id} / Network {network}. הנח אותו בצד, או חבר אותו שוב כדי להגדיר אותו מחדש."],
  checkUnseen: [
    "The check after the restart of Tag {id} / Network {network} on {port} did not finish within 20 s (the tag was unplugged, or not read twice alike): the record says “Not back within 20 s”. You can plug in the next tag.",
    "הבדיקה שלאחר האתחול של Tag {id} / Network {network} ב־{port} לא הסתיימה תוך 20 שניות (התג נותק, או לא נקרא פעמיים באותם ערכים): ברשומה נכתב “לא חזר תוך 20 שניות”. אפשר לחבר את התג הבא."],
  doneChecking: [
    "Tag\u00a0{id}\u00a0/\u00a0Network\u00a0{network} was configured and verified at {time}, and the tag has been let go. Leave it plugged in until the check after its restart is done.",
    "התג הוגדר ואומת בשעה {time} (Tag\u00a0{id}\u00a0/\u00a0Network\u00a0{network}) ושוחרר. השאר אותו מחובר עד שהבדיקה שלאחר האתחול תסתיים."],
  doneLost: [
    "Tag\u00a0{id}\u00a0/\u00a0Network\u00a0{network} was written at {time}, but the tag did not keep it over its restart.",
    "ערכי התג נכתבו בשעה {time} (Tag\u00a0{id}\u00a0/\u00a0Network\u00a0{network}), אך התג לא שמר אותם לאחר האתחול."],
  restartLostAlertSerial: [
    "The tag on {port} (SN {serial}) did not keep its new settings (Tag {id}, Network {network}): after its restart it read back other values.",
    "התג ב־{port} (מס׳ סידורי {serial}) לא שמר את ההגדרות החדשות (Tag {id}, Network {network}): אחרי האתחול נקראו ממנו ערכים אחרים."],
  otherTab: [
    "The program is open in another tab, where the tags are configured: this tab shows the record only. Closing it leaves the program running.",
    "התוכנה פתוחה בכרטיסייה אחרת, שבה מגדירים את התגים: כרטיסייה זו מציגה את הרשומה בלבד. סגירתה לא תסגור את התוכנה."],
  foreignTitle: [
    "A tag configured elsewhere",
    "תג שהוגדר במקום אחר"],
  foreignQuestion: [
    "This tag was given Tag {id} / Network {network} by {station} at {time}. Give it Tag {next} / Network {nextNetwork}?",
    "תג זה קיבל Tag {id} / Network {network} בעמדה {station} בשעה {time}. לתת לו Tag {next} / Network {nextNetwork}?"],
  foreignQuestionDate: [
    "This tag was given Tag {id} / Network {network} by {station} on {date} at {time}. Give it Tag {next} / Network {nextNetwork}?",
    "תג זה קיבל Tag {id} / Network {network} בעמדה {station} בתאריך {date} בשעה {time}. לתת לו Tag {next} / Network {nextNetwork}?"],
  foreignYes: [
    "Yes, give it the new values",
    "כן, תן לו את הערכים החדשים"],
  foreignNo: [
    "No, leave it as it is",
    "לא, השאר אותו כפי שהוא"],
  foreignKept: [
    "Nothing was written: the tag keeps Tag {id} / Network {network}.",
    "דבר לא נכתב: בתג נשארים Tag {id} / Network {network}."],
  recordsCountNetwork: [
    "{count} applies on network {network}, every station, newest first.",
    "מוצגות {count} פעולות ב־Network {network}, של כל העמדות, מהחדשה לישנה."],
  idMapTitle: [
    "Map of a network’s Tag IDs",
    "מפת ה־Tag ID של רשת"],
  idMapNetwork: [
    "Network ID to map",
    "Network ID למפה"],
  idMapNote: [
    "Each square is one Tag ID of the network, 0–63, from every station’s record and the plan in use. Choose a square (or move between them with the arrow keys) to see who holds it.",
    "כל ריבוע הוא Tag ID אחד של הרשת, 0–63, לפי הרשומה של כל העמדות והתוכנית שבשימוש. בחר ריבוע (או עבור בין הריבועים בחיצים) כדי לראות מי מחזיק בו."],
  idMapEnter: [
    "Type a four-digit Network ID to see its 64 Tag IDs.",
    "הקלד Network ID בן 4 ספרות כדי לראות את 64 ה־Tag ID שלו."],
  idMapLoading: [
    "Reading the map…",
    "קורא את המפה…"],
  idMapFailed: [
    "The map could not be read:",
    "לא ניתן היה לקרוא את המפה:"],
  idMapGrid: [
    "Tag IDs of Network {network}",
    "Tag ID של Network {network}"],
  idMapPlan: [
    "Plan in use: {plan}",
    "תוכנית בשימוש: {plan}"],
  idMapFree: [
    "Free",
    "פנוי"],
  idMapGiven: [
    "Given",
    "ניתן"],
  idMapUnconfirmed: [
    "Unconfirmed",
    "לא אושר"],
  idMapConflict: [
    "Conflict",
    "התנגשות"],
  idMapPlanned: [
    "Planned",
    "מתוכנן"],
  idMapCount: [
    "{state}: {count}",
    "{state}: {count}"],
  idMapCellTitle: [
    "Tag ID {id} on Network {network}: {state}",
    "Tag ID {id} ב־Network {network}: {state}"],
  idMapSerials: [
    "Serial numbers",
    "מס׳ סידורי"],
  idMapStation: [
    "Station",
    "עמדה"],
  idMapAt: [
    "When",
    "מתי"],
  idMapLabel: [
    "Label",
    "תווית"],
  idMapNobody: [
    "No tag holds this Tag ID.",
    "אף תג אינו מחזיק ב־Tag ID זה."],
  idMapLabels: [
    "Labels to print",
    "תוויות להדפסה"],
  recordConflict: [
    "Conflict: Tag ID {id} on Network {network} was given to more than one tag ({serials}). See the map.",
    "התנגשות: Tag ID {id} ב־Network {network} ניתן ליותר מתג אחד ({serials}). ראה את המפה."],
  planCardTitle: [
    "Site plan",
    "תוכנית האתר"],
  planCardNote: [
    "A CSV file with the columns serial, tagId, network and label (optional): for each tag, by its serial number, its Tag ID and network. The plan is kept in the record folder, shared by every station.",
    "קובץ CSV עם העמודות serial, tagId, network ו־label (לא חובה): לכל תג, לפי המספר הסידורי שלו, ה־Tag ID והרשת שלו. התוכנית נשמרת בתיקיית הרשומה, משותפת לכל העמדות."],
  planFile: [
    "Send a plan (CSV file)",
    "שלח תוכנית (קובץ CSV)"],
  planUsing: [
    "Plan this station uses",
    "התוכנית בשימוש בעמדה זו"],
  planNone: [
    "None",
    "ללא"],
  planKept: [
    "Plan {name} was kept and is in use: {rows} rows.",
    "התוכנית {name} נשמרה ונמצאת בשימוש: {rows} שורות."],
  planRefused: [
    "Plan {name} was not kept:",
    "התוכנית {name} לא נשמרה:"],
  planLine: [
    "Line {line}: {error}",
    "שורה {line}: {error}"],
  planFailed: [
    "The plan could not be handled:",
    "הפעולה על התוכנית נכשלה:"],
  planFilter: [
    "Show",
    "הצג"],
  planAll: [
    "All ({count})",
    "הכול ({count})"],
  planStateCount: [
    "{state} ({count})",
    "{state} ({count})"],
  planDone: [
    "Done",
    "הושלם"],
  planPending: [
    "Pending",
    "ממתין"],
  planLost: [
    "Lost",
    "לא נשמר"],
  planWrong: [
    "Other values",
    "ערכים אחרים"],
  planConflict: [
    "Conflict",
    "התנגשות"],
  planColSerial: [
    "Serial number",
    "מס׳ סידורי"],
  planColLabel: [
    "Label",
    "תווית"],
  planColWant: [
    "Planned (Tag / Network)",
    "מתוכנן (תג / רשת)"],
  planColState: [
    "State",
    "מצב"],
  planColHolds: [
    "By the record",
    "לפי הרשומה"],
};

test('the catalogue holds the 27 texts in both languages exactly, and the added ones', () => {
  assert.deepEqual(Object.keys(T).sort(), ['en', 'he']);
  const want = { en: {}, he: {} };
  for (const [key, [en, he]] of Object.entries(EXPECTED)) {
    want.en[key] = en;
    want.he[key] = he;
  }
  assert.equal(Object.keys(want.en).length, 27);
  for (const [key, [en, he]] of Object.entries(ADDED)) {
    assert.ok(!(key in want.en), `${key} is an added key`);
    want.en[key] = en;
    want.he[key] = he;
  }
  assert.deepEqual(T.en, want.en);
  assert.deepEqual(T.he, want.he);
});

test('translate fills every placeholder, leaves unknown ones, and falls back to English, then to the key', () => {
  // [language, key, values, expected]
  const cases = [
    ['he', 'idChangeWarning', { old: 5, next: 12 },
      'אזהרה: אתה עומד לשנות את Tag ID מ־5 ל־12. שיוכים המשתמשים ב־T5 לא יזהו את התג עד שיעודכנו. להמשיך?'],
    ['he', 'current', { id: 0, network: '0042', air: 1, filter: 0 }, 'תג 0 / רשת 0042 / Air 1 / Filter 0'],
    ['he', 'updated', { id: 3 }, 'התג עודכן ואומת: Tag 3, Network {network}'],
    ['he', 'connected', { port: 'COM7', nothing: 'x' }, 'מחובר ל־COM7'],
    // Filled by split and join: "$&" and "$1" in an error text stay as they are.
    ['he', 'connectedReadFailed', { error: 'bad $& and $1' },
      'התג מחובר, אך קריאת ההגדרות נכשלה: bad $& and $1. לחץ “קרא מהתג” כדי לנסות שוב.'],
    ['he', 'noSuchKey', undefined, 'noSuchKey'],
    // Only a catalogue's own keys count, not what every object inherits.
    ['he', 'toString', undefined, 'toString'],
    ['en', 'idChangeWarning', { old: 63, next: 0 },
      'Warning: you are about to change Tag ID from 63 to 0. Mappings that use T63 will not recognize this tag until they are updated. Continue?'],
  ];
  for (const [lang, key, values, want] of cases) assert.equal(translate(T, lang, key, values), want, `${lang} ${key}`);

  // A Hebrew text missing or empty: the English one stands in.
  const he = { ...T.he, clear: '' };
  delete he.exit;
  const partial = { en: T.en, he };
  assert.equal(translate(partial, 'he', 'exit'), 'Exit Application');
  assert.equal(translate(partial, 'he', 'clear'), 'Clear Log');
  assert.equal(translate(partial, 'he', 'refresh'), 'רענן יציאות');
});
