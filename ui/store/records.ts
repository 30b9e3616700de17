// Record operations: the only code that reads and writes the hall's rows. Every
// write is one `batch` call: its statements and, while an account is signed in,
// the sync operations it hands over (written into the outbox) commit together or
// not at all.
//
// This module is where the rest of the interface takes them from. They live by
// concern beside it: the records and their rows (records-rows), the write that
// commits a change with its hand-overs (records-write), then tables, tariffs,
// sessions with the ledger, reservations, reports, and the whole business.
export type {
  BilliardReservation,
  BilliardSession,
  BilliardTable,
  BilliardTariff,
  DailyRevenue,
  HallDashboard,
  PaymentMethod,
  ReservationStatus,
  TableRevenue,
  TableStatus,
} from "./records-rows";
export {
  createTable,
  deleteTable,
  freeTable,
  listTables,
  updateTable,
  type NewTable,
  type TablePatch,
} from "./records-tables";
export { repairedHandOvers, repairTableStatusStatements } from "./records-table-status";
export { WriteRefused, type Refusal } from "./records-write";
export { gameIncomeId } from "./records-ids";
export { deleteTariff, listTariffs, upsertTariff, type TariffInput } from "./records-tariffs";
export {
  endSession,
  endSessionWithoutPayment,
  extendSession,
  historySummary,
  listHistoryPage,
  listSessionHistory,
  pauseSession,
  recordIncome,
  resumeSession,
  startSession,
  transferSession,
  type HistoryCursor,
  type HistoryQuery,
  type IncomeInput,
  type NewSession,
  type SessionEnd,
} from "./records-sessions";
export {
  cancelReservation,
  cancelTableReservation,
  createReservation,
  listUpcomingReservations,
  updateReservation,
  type NewReservation,
  type ReservationPatch,
} from "./records-reservations";
export {
  getDailyRevenue,
  getDashboard,
  getTableRevenue,
  historyMethodTotals,
  type MethodTotal,
} from "./records-reports";
export { clearBusinessData, clearBusinessDataStatements, hasOtherBusinessData } from "./records-business";
export {
  addTabLine,
  barDescription,
  checkoutGame,
  countStock,
  DEFAULT_PRODUCT_CATEGORIES,
  gameBarIncomeId,
  listGameTabs,
  listOpenWalkInTabs,
  listProducts,
  listStockLevels,
  listStockMovements,
  listTabLines,
  openWalkInTab,
  payWalkInTab,
  priceToSubunits,
  productCategories,
  receiveStock,
  removeTabLine,
  renameWalkInTab,
  reorderProducts,
  setProductActive,
  setTabLineQuantity,
  tabIncomeId,
  tabTotal,
  currencyFactor,
  upsertProduct,
  getBestSellers,
  getRevenueSplit,
  listLeftUnpaid,
  listPaidWalkInTabs,
  moveLeftUnpaidToTab,
  type LeftUnpaid,
  listPaidGameLines,
  listSessionBarTotals,
  reportCutoffDate,
  type BestSeller,
  type RevenueSplit,
  type BarProduct,
  type ProductInput,
  type StockMovement,
  type TabAsShown,
  type TabLine,
  type TabOwner,
  type WalkInTab,
} from "./records-bar";
export {
  closeShift,
  currentShift,
  getShift,
  listPayments,
  listShifts,
  openShift,
  refundId,
  refundPayment,
  shiftFigures,
  type LedgerPayment,
  type Shift,
  type ShiftFigures,
} from "./records-shifts";
export {
  AUDIT_ACTIONS,
  auditOps,
  isAuditAction,
  listAudit,
  listAuditPeople,
  recordAudit,
  withApproval,
  type AuditAction,
  type AuditEntryInput,
  type AuditFilter,
  type AuditPerson,
  type AuditRecord,
} from "./records-audit";
