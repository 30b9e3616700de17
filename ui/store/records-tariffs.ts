// Tariffs: the priced game lengths of the hall.
import { newUuid } from "../shell/ids";
import { openLocalStore } from "./local-store";
import { tariffFromRow, type BilliardTariff } from "./records-rows";
import { tariffRulesText, type TariffRules } from "./records-billing";
import { bool01, write } from "./records-write";
import { auditOps } from "./records-audit";

/** What the audit log keeps of a tariff before an edit or a delete. */
const TARIFF_KEPT = ["name", "duration_minutes", "price", "sort_order"];

export async function listTariffs(businessId: string): Promise<BilliardTariff[]> {
  const db = await openLocalStore();
  const rows = await db.select("SELECT * FROM billiard_tariffs WHERE business_id=? ORDER BY sort_order, name", [
    businessId,
  ]);
  return rows.map(tariffFromRow);
}

export interface TariffInput {
  id?: string;
  businessId: string;
  name: string;
  durationMinutes: number;
  price: number;
  sortOrder: number;
  /** The billing rules; a save without them keeps the stored ones (a new tariff takes the defaults). */
  billing?: TariffBilling;
}

export interface TariffBilling {
  graceMinutes: number;
  billOvertime: boolean;
  minimumMinutes: number;
  roundingMinutes: number;
  rules: TariffRules;
}

const BILLING_COLUMNS = ["grace_minutes", "bill_overtime", "minimum_minutes", "rounding_minutes", "rate_rules"];

export async function upsertTariff(input: TariffInput): Promise<void> {
  const w = write();
  const id = w.touch("billiard_tariffs", input.id ?? newUuid());
  // An edit (of its price, length or rules) is recorded with the values it replaces.
  if (input.id !== undefined) {
    auditOps(w, {
      action: "tariffEdited",
      entity: "billiard_tariffs",
      entityId: id,
      beforeColumns: input.billing ? [...TARIFF_KEPT, ...BILLING_COLUMNS] : TARIFF_KEPT,
      after: {
        name: input.name,
        duration_minutes: input.durationMinutes,
        price: input.price,
        sort_order: input.sortOrder,
        ...(input.billing ? { billing: input.billing } : {}),
      },
    });
  }
  w.run(
    "INSERT INTO billiard_tariffs (id, business_id, name, duration_minutes, price, sort_order, created_at, updated_at) " +
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET name=excluded.name, " +
      "duration_minutes=excluded.duration_minutes, price=excluded.price, sort_order=excluded.sort_order, " +
      "updated_at=excluded.updated_at",
    [id, input.businessId, input.name, input.durationMinutes, input.price, input.sortOrder, w.at, w.at],
  );
  // A new tariff is handed over whole; an edit hands over what it changed, so an
  // edit of another column made elsewhere meanwhile survives it.
  const changed = ["name", "duration_minutes", "price", "sort_order"];
  const b = input.billing;
  if (b) {
    w.run(
      "UPDATE billiard_tariffs SET grace_minutes=?, bill_overtime=?, minimum_minutes=?, rounding_minutes=?, rate_rules=? WHERE id=?",
      [
        Math.max(0, Math.floor(b.graceMinutes)),
        bool01(b.billOvertime),
        Math.max(0, Math.floor(b.minimumMinutes)),
        Math.max(1, Math.floor(b.roundingMinutes)),
        tariffRulesText(b.rules),
        id,
      ],
    );
    changed.push(...BILLING_COLUMNS);
  }
  w.upsertInsertedOrChanged("billiard_tariffs", id, changed);
  await w.commit();
}

export async function deleteTariff(tariffId: string): Promise<void> {
  const w = write();
  w.touch("billiard_tariffs", tariffId);
  auditOps(w, { action: "tariffDeleted", entity: "billiard_tariffs", entityId: tariffId, beforeColumns: TARIFF_KEPT });
  w.run("DELETE FROM billiard_tariffs WHERE id=?", [tariffId]).delete("billiard_tariffs", tariffId);
  await w.commit();
}
