// The page's entry. It is kept small so the migrations, which spend most of their time waiting on
// the disk, start at once and run while the interface's code is still being loaded and set up.
// The database gate waits for this same run and reports its failure.
import { fetchDictionary } from "./shell/dictionary-loaders";
import { storedLocale } from "./shell/ui-settings-record";
import { bootDatabase } from "./store/db-boot";

bootDatabase().catch(() => undefined);
// The current dictionary is fetched alongside the interface; a failure shows when the interface asks for it.
fetchDictionary(storedLocale())?.catch(() => undefined);
void import("./start-app");
