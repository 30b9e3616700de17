// The database gate: nothing below it renders before the schema is current.
// It shows a spinner while the migrations run, then its children; if the
// database cannot start it shows only the reason, in English, and stays there.
import { useEffect, useState, type CSSProperties, type ReactNode } from "react";
import { useStore } from "zustand";
import { CentredSpinner } from "../shell/primitives/Spinner";
import { bootDatabase } from "./db-boot";
import { dbReadyStore } from "./db-ready";

/** React hook: the current readiness, re-rendering when it is raised. */
export function useDbReady(): boolean {
  return useStore(dbReadyStore, (state) => state.dbReady);
}

export const DB_START_FAILURE_PREFIX = "Local database failed to start: ";

const centred: CSSProperties = {
  position: "fixed",
  inset: 0,
  display: "flex",
  alignItems: "center",
  justifyContent: "center",
  padding: "2rem",
  boxSizing: "border-box",
};

function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export function DbGate({ children }: { children?: ReactNode }) {
  const ready = useDbReady();
  const [failure, setFailure] = useState<string | undefined>(undefined);

  useEffect(() => {
    if (ready) return;
    let live = true;
    bootDatabase().catch((error: unknown) => {
      if (live) setFailure(messageOf(error));
    });
    return () => {
      live = false;
    };
  }, [ready]);

  if (failure !== undefined) {
    return (
      <div style={centred} role="alert" data-testid="db-gate-failure">
        <p style={{ margin: 0, color: "var(--error, #d32f2f)", textAlign: "center", whiteSpace: "pre-wrap" }}>
          {DB_START_FAILURE_PREFIX + failure}
        </p>
      </div>
    );
  }
  if (!ready) return <CentredSpinner />;
  return <>{children}</>;
}
