// The database gate: nothing below it renders before the schema is current.
// It shows a spinner while the migrations run, then its children; if the
// database cannot start it shows only the reason, in English, and stays there,
// unless the file is damaged: then the screen it is given for that.
import { useEffect, useState, type CSSProperties, type ReactNode } from "react";
import { useStore } from "zustand";
import { CentredSpinner } from "../shell/primitives/Spinner";
import { bootDatabase } from "./db-boot";
import { dbDamageStore, noteDatabaseFailure, type DatabaseDamage } from "./db-damage";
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

export interface DbGateProps {
  children?: ReactNode;
  /**
   * The screen for a damaged database file, found at start or by a failing call while the hall
   * runs; it replaces everything below the gate. Without it, damage at start shows the plain start
   * failure.
   */
  damaged?: (damage: DatabaseDamage) => ReactNode;
}

export function DbGate({ children, damaged }: DbGateProps) {
  const ready = useDbReady();
  const damage = useStore(dbDamageStore, (s) => s.damage);
  const generation = useStore(dbDamageStore, (s) => s.generation);
  const [failure, setFailure] = useState<{ generation: number; text: string } | undefined>(undefined);

  useEffect(() => {
    if (ready) return;
    let live = true;
    bootDatabase().catch((error: unknown) => {
      noteDatabaseFailure(error);
      if (live) setFailure({ generation, text: messageOf(error) });
    });
    return () => {
      live = false;
    };
  }, [ready, generation]);

  if (damage !== undefined && damaged !== undefined) return <>{damaged(damage)}</>;
  if (failure !== undefined && failure.generation === generation) {
    return (
      <div style={centred} role="alert" data-testid="db-gate-failure">
        <p style={{ margin: 0, color: "var(--error, #d32f2f)", textAlign: "center", whiteSpace: "pre-wrap" }}>
          {DB_START_FAILURE_PREFIX + failure.text}
        </p>
      </div>
    );
  }
  if (!ready) return <CentredSpinner />;
  return <>{children}</>;
}
