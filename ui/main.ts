// The page's entry. It is kept small so the migrations start at once: each of their commands waits
// for a free moment of this thread, and the earlier they start, the more of them are done while the
// interface's code is still being loaded and set up.
// The database gate waits for this same run and reports its failure.
import { fetchDictionary } from "./shell/dictionary-loaders";
import { storedLocale } from "./shell/ui-settings-record";
import { bootDatabase } from "./store/db-boot";
// The shell's stylesheet is linked from the page itself, so it is fetched and parsed while the
// scripts load, not after the interface's chunk has arrived.
import "./shell/shell.css";

// The interface and the current dictionary are requested first: the first command sent to the
// host takes several milliseconds of this thread, and the requests need not wait for it.
// A failure of the dictionary shows when the interface asks for it.
fetchDictionary(storedLocale())?.catch(() => undefined);
void import("./app/start-app");
bootDatabase().catch(() => undefined);
