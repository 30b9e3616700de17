// Where the other areas plug into the shell: the start-up gates, the sign-in
// screen, the sync engine's starter and the settings screen's sync section.

export { DbGate } from "../store/DbGate";
export { SessionGate } from "../cloud/SessionGate";
export { SignInScreen } from "../cloud/SignInScreen";
export { SyncStarter, SettingsSyncLine } from "../cloud/SyncStarter";
