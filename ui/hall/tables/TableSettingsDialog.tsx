import { useCallback, useEffect, useState } from "react";
import { failureText, isDesktopHost } from "../../invoke";
import { fillPlaceholders, useTranslate } from "../../shell/i18n";
import { Button, Dialog, Input, Select } from "../../shell/primitives";
import type { BilliardTable, TablePatch } from "../../store/records";
import { TrashIcon } from "../hall-icons";
import { tableTypeOptions } from "./CreateTableDialog";
import {
  LIGHT_DRIVERS,
  lightCanReport,
  lightConfigFromForm,
  withScannedPorts,
  type LightDriverId,
} from "./light-config";
import { listSerialDevices, switchTableLight } from "./light-control";
import { readTableLight } from "./light-read";
import { LightDriverForm, Tick } from "./LightDriverForm";
import { statusEditable, tableSettingsFields, tableSettingsPatch, type TableSettingsFields } from "./table-rules";

/** What the relay said when asked after the test: agrees, disagrees, cannot say. */
type ReadBack = { look: "ok" | "error" | "note"; text: string };
type TestResult = (({ ok: true; text: string } | { ok: false; text: string }) & { readBack?: ReadBack }) | null;

interface TableSettingsDialogProps {
  table: BilliardTable;
  pending: boolean;
  onSave(patch: TablePatch): void;
  onDelete(): void;
  onClose(): void;
}

/**
 * A table's name, type, order, maintenance and light. The page mounts it afresh
 * for each opening, which loads everything from the table; closing drops the edits.
 */
export function TableSettingsDialog({ table, pending, onSave, onDelete, onClose }: TableSettingsDialogProps) {
  const t = useTranslate();
  const desktop = isDesktopHost();
  const [fields, setFields] = useState<TableSettingsFields>(() => tableSettingsFields(table));
  const [test, setTest] = useState<TestResult>(null);
  const [testing, setTesting] = useState<"on" | "off" | null>(null);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [ports, setPorts] = useState<string[]>([]);
  const [scanning, setScanning] = useState(false);
  const set = (patch: Partial<TableSettingsFields>) => setFields((f) => ({ ...f, ...patch }));
  const editable = statusEditable(table);

  const takePorts = useCallback((found: string[]) => {
    setPorts(found);
    setFields((f) => ({ ...f, form: withScannedPorts(f.form, found) }));
  }, []);
  const scan = async () => {
    setScanning(true);
    try {
      takePorts(await listSerialDevices());
    } finally {
      setScanning(false);
    }
  };

  // The serial form lists the ports whenever it comes into view inside the desktop host.
  const serialShown = fields.driver === "serial_relay";
  useEffect(() => {
    if (!serialShown || !desktop) return;
    let shown = true;
    void listSerialDevices().then((found) => {
      if (shown) takePorts(found);
    });
    return () => {
      shown = false;
    };
  }, [serialShown, desktop, takePorts]);

  const runTest = async (on: boolean) => {
    if (fields.driver === null) return;
    setTest(null);
    setTesting(on ? "on" : "off");
    const config = lightConfigFromForm(fields.driver, fields.form);
    try {
      await switchTableLight(fields.driver, config, on);
      const text = t(on ? "billiard.tableSettings.testSuccess" : "billiard.tableSettings.testOffSuccess");
      setTest({ ok: true, text, readBack: await askRelay(fields.driver, config, on) });
    } catch (error) {
      setTest({
        ok: false,
        text: fillPlaceholders(t("billiard.tableSettings.testError"), { error: failureText(error) }),
      });
    } finally {
      setTesting(null);
    }
  };

  /** Reads the light back after a test switch and says whether the relay confirms it. */
  const askRelay = async (driver: string, config: string | null, on: boolean): Promise<ReadBack> => {
    // Settings that give the relay no way to report are not asked at all.
    if (!lightCanReport(driver, config)) return { look: "note", text: t("billiard.tableSettings.readBackUnknown") };
    try {
      const state = await readTableLight(driver, config);
      if (state === "unknown") return { look: "note", text: t("billiard.tableSettings.readBackUnknown") };
      if ((state === "on") === on) return { look: "ok", text: t("billiard.tableSettings.readBackConfirmed") };
      return {
        look: "error",
        text: t(
          state === "on" ? "billiard.tableSettings.readBackReportsOn" : "billiard.tableSettings.readBackReportsOff",
        ),
      };
    } catch (error) {
      return {
        look: "error",
        text: fillPlaceholders(t("billiard.tableSettings.readBackError"), { error: failureText(error) }),
      };
    }
  };

  const save = () => onSave(tableSettingsPatch(table, fields));

  return (
    <Dialog
      title={fillPlaceholders(t("billiard.tableSettings.title"), { name: table.name })}
      onClose={onClose}
      size="lg"
      footer={
        <>
          {editable &&
            (confirmDelete ? (
              <Button look="danger" size="lg" loading={pending} onClick={onDelete} className="vb-dialog__footer-start">
                {t("billiard.tableSettings.deleteConfirm")}
              </Button>
            ) : (
              <Button
                look="ghost"
                size="lg"
                leftIcon={<TrashIcon size={16} />}
                onClick={() => setConfirmDelete(true)}
                className="vb-dialog__footer-start vb-btn--danger-text"
              >
                {t("billiard.tableSettings.delete")}
              </Button>
            ))}
          <Button look="secondary" size="lg" onClick={onClose}>
            {t("action.cancel")}
          </Button>
          <Button size="lg" loading={pending} onClick={save} data-testid="settings-save">
            {t("action.save")}
          </Button>
        </>
      }
    >
      <section className="vb-dialog-section" aria-labelledby="vb-settings-basic">
        <h3 id="vb-settings-basic" className="vb-dialog-section__title">
          {t("billiard.tableSettings.basic")}
        </h3>
        <div className="vb-form-row">
          <Input
            label={t("billiard.createTable.nameLabel")}
            value={fields.name}
            onChange={(e) => set({ name: e.target.value })}
            data-autofocus
          />
          <Select
            label={t("billiard.createTable.typeLabel")}
            options={tableTypeOptions(t)}
            value={fields.type}
            onChange={(e) => set({ type: e.target.value })}
          />
          <Input
            label={t("billiard.tableSettings.sortOrder")}
            type="number"
            value={fields.sortOrder}
            onChange={(e) => set({ sortOrder: e.target.value })}
            className="vb-form-row__narrow"
          />
        </div>
        <Tick
          label={t("billiard.tableSettings.maintenance")}
          checked={fields.maintenance}
          disabled={!editable}
          onChange={(maintenance) => set({ maintenance })}
        />
      </section>
      <section className="vb-dialog-section" aria-labelledby="vb-settings-light">
        <h3 id="vb-settings-light" className="vb-dialog-section__title">
          {t("billiard.tableSettings.lightControl")}
        </h3>
        <Select
          label={t("billiard.tableSettings.lightSource")}
          options={LIGHT_DRIVERS.map((d) => ({ value: d.value ?? "", label: t(d.key) }))}
          value={fields.driver ?? ""}
          onChange={(e) => {
            setTest(null);
            set({ driver: (e.target.value || null) as LightDriverId | null });
          }}
          data-testid="light-source"
        />
        {fields.driver !== null && !desktop && (
          <p className="vb-notice vb-notice--warning">{t("billiard.tableSettings.desktopOnly")}</p>
        )}
        {fields.driver !== null && (
          <>
            <LightDriverForm
              driver={fields.driver}
              form={fields.form}
              onChange={(form) => set({ form })}
              ports={ports}
              scanning={scanning}
              onScan={desktop ? () => void scan() : undefined}
            />
            <div className="vb-test-row">
              <Button
                look="outline"
                disabled={!desktop || testing !== null}
                loading={testing === "on"}
                onClick={() => void runTest(true)}
              >
                {t("billiard.tableSettings.testOn")}
              </Button>
              <Button
                look="outline"
                disabled={!desktop || testing !== null}
                loading={testing === "off"}
                onClick={() => void runTest(false)}
              >
                {t("billiard.tableSettings.testOff")}
              </Button>
              <div className="vb-test-result" role="status" aria-live="polite">
                {test && <span className={test.ok ? "vb-test-result--ok" : "vb-test-result--error"}>{test.text}</span>}
                {test?.readBack && (
                  <span
                    className={`vb-test-result__read-back vb-test-result--${test.readBack.look}`}
                    data-testid="light-read-back"
                  >
                    {test.readBack.text}
                  </span>
                )}
              </div>
            </div>
          </>
        )}
      </section>
    </Dialog>
  );
}
