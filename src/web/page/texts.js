// The page's texts, in Hebrew and English: one key for each text, the same
// keys in both languages. A text names what it is filled with in braces
// ("Connected to {port}"). A card that shows new texts adds its keys to both
// languages here.
export const T = {
  he: {
    subtitle: "אפליקציה עצמאית להגדרת Tag ID ו־Network ID דרך יציאת COM",
    connection: "חיבור לתג",
    disconnected: "מנותק",
    connected: "מחובר ל־{port}",
    busy: "מבצע פעולה…",
    port: "יציאת COM",
    refresh: "רענן יציאות",
    connect: "חבר תג",
    disconnect: "נתק",
    connectNote: "חבר את התג ישירות למחשב, בחר את יציאת ה־COM ולחץ “חבר תג”. אין צורך בדפדפן מיוחד, BAT, התקנה או חיבור ל־A0.",
    settings: "הגדרות תג",
    read: "קרא מהתג",
    apply: "החל, אמת ואתחל",
    settingsNote: "המצב הקיים נקרא אוטומטית בעת החיבור. Network ID תמיד מכיל 4 ספרות, מ־0000 עד 9999. לפני שינוי Tag ID תופיע אזהרה ואישור. הקריאה אינה מכבה Reporting. הכתיבה שומרת Air Rate ו־Filter, מאמתת את הערכים, מפעילה Reporting, שומרת ומאתחלת.",
    notRead: "הגדרות התג טרם נקראו — לא ניתן לכתוב ערכי ברירת מחדל.",
    current: "תג {id} / רשת {network} / Air {air} / Filter {filter}",
    updated: "התג עודכן ואומת: Tag {id}, Network {network}",
    logTitle: "לוג תקשורת",
    clear: "נקה לוג",
    showRanges: "הצג גם שורות RANGE",
    exit: "סגור אפליקציה",
    invalid: "Tag ID חייב להיות 0–63 ו־Network ID חייב להכיל בדיוק 4 ספרות, בין 0000 ל־9999.",
    noPorts: "לא נמצאו יציאות COM",
    requestFailed: "הפעולה נכשלה",
    connectedReadFailed: "התג מחובר, אך קריאת ההגדרות נכשלה: {error}. לחץ “קרא מהתג” כדי לנסות שוב.",
    readBeforeApply: "יש לקרוא בהצלחה את המצב הקיים של התג לפני שניתן לשנות הגדרות.",
    idChangeWarning: "אזהרה: אתה עומד לשנות את Tag ID מ־{old} ל־{next}. שיוכים המשתמשים ב־T{old} לא יזהו את התג עד שיעודכנו. להמשיך?",
    provision: "הגדרת כמה תגים ברצף",
    historyTitle: "תגים שהוגדרו בהרצה זו",
    historyEmpty: "עדיין לא הוגדר אף תג בהרצה זו.",
    downloadCsv: "הורד CSV",
    downloadLog: "הורד לוג",
    colTime: "שעה",
    colPort: "יציאה",
    colChange: "שינוי (תג / רשת)",
    colResult: "תוצאה",
    historyOk: "✓ אומת",
    duplicateId: "שים לב: בהרצה זו כבר ניתן Tag ID {next} לתג ב־Network {network}, בשעה {time}.",
    alreadyConfigured: "תג זה (Tag {id}, Network {network}) הוגדר בשעה {time} ונותק. אפשר לחבר את התג הבא.",
    allTaken: "כל 64 ערכי ה־Tag ID ב־Network {network} כבר ניתנו בהרצה זו; בשדות מוצגים ערכי התג עצמו.",
    portSerial: "מס׳ סידורי {serial}",
    colRestart: "אחרי האתחול",
    restartWaiting: "ממתין לתג…",
    restartConfirmed: "✓ ההגדרות נשמרו",
    restartLost: "✗ התג לא שמר את ההגדרות החדשות",
    restartUnseen: "לא חזר תוך 20 שניות",
    restartLostAlert: "התג ב־{port} לא שמר את ההגדרות החדשות (Tag {id}, Network {network}): אחרי האתחול נקראו ממנו ערכים אחרים."
  },
  en: {
    subtitle: "Standalone Tag ID and Network ID configuration through a computer COM port",
    connection: "Tag Connection",
    disconnected: "Disconnected",
    connected: "Connected to {port}",
    busy: "Working…",
    port: "COM Port",
    refresh: "Refresh Ports",
    connect: "Connect Tag",
    disconnect: "Disconnect",
    connectNote: "Connect the tag directly to the computer, choose its COM port, and press Connect Tag. No special browser, BAT file, installation, or A0 connection is required.",
    settings: "Tag Settings",
    read: "Read Tag",
    apply: "Apply, Verify & Restart",
    settingsNote: "The existing state is read automatically when the tag connects. Network ID is always four digits, from 0000 to 9999. Changing Tag ID requires an explicit warning and confirmation. Read does not disable reporting. Apply preserves Air Rate and Filter, verifies the values, enables reporting, saves, and restarts.",
    notRead: "Tag settings have not been read yet — defaults cannot be written.",
    current: "Tag {id} / Network {network} / Air {air} / Filter {filter}",
    updated: "Tag updated and verified: Tag {id}, Network {network}",
    logTitle: "Communication Log",
    clear: "Clear Log",
    showRanges: "Show RANGE lines too",
    exit: "Exit Application",
    invalid: "Tag ID must be 0–63 and Network ID must contain exactly four digits, from 0000 to 9999.",
    noPorts: "No COM ports found",
    requestFailed: "Operation failed",
    connectedReadFailed: "The tag is connected, but its settings could not be read: {error}. Press Read Tag to retry.",
    readBeforeApply: "The tag’s existing state must be read successfully before settings can be changed.",
    idChangeWarning: "Warning: you are about to change Tag ID from {old} to {next}. Mappings that use T{old} will not recognize this tag until they are updated. Continue?",
    provision: "Provision several tags",
    historyTitle: "Tags configured this run",
    historyEmpty: "No tag has been configured in this run yet.",
    downloadCsv: "Download CSV",
    downloadLog: "Download log",
    colTime: "Time",
    colPort: "Port",
    colChange: "Change (Tag / Network)",
    colResult: "Result",
    historyOk: "✓ Verified",
    duplicateId: "Note: Tag ID {next} was already given to a tag on Network {network} at {time} in this run.",
    alreadyConfigured: "This tag (Tag {id}, Network {network}) was configured at {time} and has been disconnected. You can plug in the next tag.",
    allTaken: "All 64 Tag IDs on Network {network} were already given in this run; the fields show the tag’s own values.",
    portSerial: "SN {serial}",
    colRestart: "After restart",
    restartWaiting: "Waiting for the tag…",
    restartConfirmed: "✓ Settings kept",
    restartLost: "✗ The tag did not keep its new settings",
    restartUnseen: "Not back within 20 s",
    restartLostAlert: "The tag on {port} did not keep its new settings (Tag {id}, Network {network}): after its restart it read back other values."
  }
};

// The text of key in lang, with each {name} filled in from values: the
// English text when lang has none (or an empty one), the key itself when
// neither has it. A name without a value stays as it is.
export function translate(catalogue, lang, key, values) {
  const pick = (table) => (table && Object.hasOwn(table, key) && table[key]) || "";
  let text = pick(catalogue[lang]) || pick(catalogue.en) || key;
  for (const [name, value] of Object.entries(values || {})) {
    // split/join rather than replace: an error text may hold "$&" and the like.
    text = text.split("{" + name + "}").join(String(value));
  }
  return text;
}
