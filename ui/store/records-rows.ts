// The hall's records as the screens see them, and how a row of the local
// database becomes one.
import type { Row } from "./store-types";
import {
  parseExtensions,
  parsePauses,
  parseStoredBill,
  parseTariffRules,
  parseTransfers,
  type ExtensionMark,
  type PauseSpan,
  type StoredBill,
  type TariffRules,
  type TransferMark,
} from "./records-billing";

export type TableStatus = "idle" | "playing" | "reserved" | "maintenance";
export type ReservationStatus = "pending" | "confirmed" | "arrived" | "cancelled";
export type PaymentMethod = "cash" | "card" | "account";

export interface BilliardSession {
  id: string;
  businessId: string;
  tableId: string;
  tableName?: string;
  tariffId: string | null;
  startedAt: string;
  endedAt: string | null;
  durationMinutes: number | null;
  ratePerHour: number;
  scheduledEndAt: string | null;
  isUnlimited: boolean;
  amount: number | null;
  paymentMethod: string | null;
  counterpartyId: string | null;
  note: string | null;
  financeTransactionId: string | null;
  /** Minutes booked at the start; 0 for an open-ended start, null for a game started before they were kept. */
  plannedMinutes?: number | null;
  /** When the pause going on began, or null. */
  pausedAt?: string | null;
  pauses?: PauseSpan[];
  extensions?: ExtensionMark[];
  transfers?: TransferMark[];
  /** The bill a finished game was paid by. */
  bill?: StoredBill | null;
  createdAt?: string;
  updatedAt?: string;
}

export interface BilliardTable {
  id: string;
  businessId: string;
  name: string;
  type: string;
  status: string;
  lightIsOn: boolean;
  lightDriver: string | null;
  lightConfig: string | null;
  sortOrder: number;
  isActive: boolean;
  createdAt: string;
  updatedAt: string;
  activeSession?: BilliardSession;
}

export interface BilliardTariff {
  id: string;
  businessId: string;
  name: string;
  durationMinutes: number;
  price: number;
  sortOrder: number;
  /** Minutes past a fixed game's end that are not billed as overtime. */
  graceMinutes?: number;
  billOvertime?: boolean;
  /** A game is billed at least this many minutes. */
  minimumMinutes?: number;
  /** Minutes are billed in blocks of this many, every started block whole. */
  roundingMinutes?: number;
  rules?: TariffRules;
  createdAt: string;
  updatedAt: string;
}

export interface BilliardReservation {
  id: string;
  businessId: string;
  tableId: string;
  tableName?: string;
  clientName: string;
  clientPhone: string | null;
  reservedFrom: string;
  reservedUntil: string;
  tariffId: string | null;
  status: string;
  note: string | null;
  createdAt: string;
  updatedAt: string;
}

export interface HallDashboard {
  activeTables: number;
  todayRevenue: number;
  upcomingReservations: number;
}

export interface DailyRevenue {
  date: string;
  sessions: number;
  revenue: number;
}

export interface TableRevenue {
  tableName: string;
  sessions: number;
  revenue: number;
  avgMinutes: number;
}

export const text = (v: unknown): string =>
  typeof v === "string" ? v : v === null || v === undefined ? "" : String(v);
export const textOrNull = (v: unknown): string | null => (v === null || v === undefined ? null : String(v));
export const num = (v: unknown): number => (typeof v === "number" ? v : Number(v ?? 0) || 0);
const numOrNull = (v: unknown): number | null => (v === null || v === undefined ? null : num(v));
export const flag = (v: unknown): boolean => v === 1;

export function tableFromRow(r: Row): BilliardTable {
  return {
    id: text(r.id),
    businessId: text(r.business_id),
    name: text(r.name),
    type: text(r.type),
    status: text(r.status),
    lightIsOn: flag(r.light_is_on),
    lightDriver: textOrNull(r.light_driver),
    lightConfig: textOrNull(r.light_config),
    sortOrder: num(r.sort_order),
    isActive: flag(r.is_active),
    createdAt: text(r.created_at),
    updatedAt: text(r.updated_at),
  };
}

export function sessionFromRow(r: Row): BilliardSession {
  const s: BilliardSession = {
    id: text(r.id),
    businessId: text(r.business_id),
    tableId: text(r.table_id),
    tariffId: textOrNull(r.tariff_id),
    startedAt: text(r.started_at),
    endedAt: textOrNull(r.ended_at),
    durationMinutes: numOrNull(r.duration_minutes),
    ratePerHour: num(r.rate_per_hour),
    scheduledEndAt: textOrNull(r.scheduled_end_at),
    isUnlimited: flag(r.is_unlimited),
    amount: numOrNull(r.amount),
    paymentMethod: textOrNull(r.payment_method),
    counterpartyId: textOrNull(r.counterparty_id),
    note: textOrNull(r.note),
    financeTransactionId: textOrNull(r.finance_transaction_id),
    plannedMinutes: numOrNull(r.planned_minutes),
    pausedAt: textOrNull(r.paused_at),
    pauses: parsePauses(r.pauses),
    extensions: parseExtensions(r.extensions),
    transfers: parseTransfers(r.transfers),
    bill: parseStoredBill(r.bill),
    createdAt: text(r.created_at),
    updatedAt: text(r.updated_at),
  };
  if (r.table_name !== undefined && r.table_name !== null) s.tableName = text(r.table_name);
  return s;
}

export function tariffFromRow(r: Row): BilliardTariff {
  return {
    id: text(r.id),
    businessId: text(r.business_id),
    name: text(r.name),
    durationMinutes: num(r.duration_minutes),
    price: num(r.price),
    sortOrder: num(r.sort_order),
    graceMinutes:
      r.grace_minutes === undefined || r.grace_minutes === null ? 2 : Math.max(0, Math.floor(num(r.grace_minutes))),
    billOvertime: r.bill_overtime === undefined || r.bill_overtime === null ? true : flag(r.bill_overtime),
    minimumMinutes: Math.max(0, Math.floor(num(r.minimum_minutes))),
    roundingMinutes: Math.max(1, Math.floor(num(r.rounding_minutes ?? 1))),
    rules: parseTariffRules(r.rate_rules),
    createdAt: text(r.created_at),
    updatedAt: text(r.updated_at),
  };
}

export function reservationFromRow(r: Row): BilliardReservation {
  const res: BilliardReservation = {
    id: text(r.id),
    businessId: text(r.business_id),
    tableId: text(r.table_id),
    clientName: text(r.client_name),
    clientPhone: textOrNull(r.client_phone),
    reservedFrom: text(r.reserved_from),
    reservedUntil: text(r.reserved_until),
    tariffId: textOrNull(r.tariff_id),
    status: text(r.status),
    note: textOrNull(r.note),
    createdAt: text(r.created_at),
    updatedAt: text(r.updated_at),
  };
  if (r.table_name !== undefined && r.table_name !== null) res.tableName = text(r.table_name);
  return res;
}
