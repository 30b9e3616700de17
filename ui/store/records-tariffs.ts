// Tariffs: the priced game lengths of the hall.
import { newUuid } from "../shell/ids";
import { openLocalStore } from "./local-store";
import { tariffFromRow, type BilliardTariff } from "./records-rows";
import { write } from "./records-write";

export async function listTariffs(businessId: string): Promise<BilliardTariff[]> {
  const db = await openLocalStore();
  const rows = await db.select("SELECT * FROM billiard_tariffs WHERE business_id=? ORDER BY sort_order, name", [businessId]);
  return rows.map(tariffFromRow);
}

export interface TariffInput {
  id?: string;
  businessId: string;
  name: string;
  durationMinutes: number;
  price: number;
  sortOrder: number;
}

export async function upsertTariff(input: TariffInput): Promise<void> {
  const w = write();
  const id = w.touch("billiard_tariffs", input.id ?? newUuid());
  w.run(
    "INSERT INTO billiard_tariffs (id, business_id, name, duration_minutes, price, sort_order, created_at, updated_at) " +
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET name=excluded.name, " +
      "duration_minutes=excluded.duration_minutes, price=excluded.price, sort_order=excluded.sort_order, " +
      "updated_at=excluded.updated_at",
    [id, input.businessId, input.name, input.durationMinutes, input.price, input.sortOrder, w.at, w.at],
  );
  // A new tariff is handed over whole; an edit hands over what it changed, so an
  // edit of another column made elsewhere meanwhile survives it.
  w.upsertInsertedOrChanged("billiard_tariffs", id, ["name", "duration_minutes", "price", "sort_order"]);
  await w.commit();
}

export async function deleteTariff(tariffId: string): Promise<void> {
  const w = write();
  w.touch("billiard_tariffs", tariffId);
  w.run("DELETE FROM billiard_tariffs WHERE id=?", [tariffId]).delete("billiard_tariffs", tariffId);
  await w.commit();
}
