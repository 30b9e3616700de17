import { useId, type ReactNode } from "react";
import { useTranslate } from "../../shell/i18n";
import { Button, Input, Select } from "../../shell/primitives";
import { SearchIcon } from "../hall-icons";
import {
  HTTP_METHODS,
  HTTP_PRESETS,
  httpUsesTls,
  lightPreview,
  mqttUsesTls,
  SERIAL_BAUD_RATES,
  serialPortChoices,
  TUYA_REGIONS,
  withPreset,
  withSerialProtocol,
  withTcpProtocol,
  withUseTls,
  type LightDriverId,
  type LightSettingsForm,
  type SerialProtocol,
  type TcpProtocol,
} from "./light-config";

/** A labelled tick box. */
export function Tick({
  label,
  checked,
  disabled,
  onChange,
}: {
  label: string;
  checked: boolean;
  disabled?: boolean;
  onChange(checked: boolean): void;
}) {
  const id = useId();
  return (
    <div className={`vb-tick${disabled ? " vb-tick--disabled" : ""}`}>
      <input
        id={id}
        type="checkbox"
        checked={checked}
        disabled={disabled}
        onChange={(e) => onChange(e.target.checked)}
      />
      <label htmlFor={id}>{label}</label>
    </div>
  );
}

/** The PEM text of a device's own CA certificate: several lines, drawn like the other fields. */
function CaCertField({ label, value, onChange }: { label: string; value: string; onChange(value: string): void }) {
  const id = useId();
  return (
    <div className="vb-field">
      <label className="vb-field__label" htmlFor={id}>
        {label}
      </label>
      <div className="vb-input vb-input--area">
        <textarea
          id={id}
          rows={4}
          spellCheck={false}
          autoComplete="off"
          placeholder={"-----BEGIN CERTIFICATE-----\n…\n-----END CERTIFICATE-----"}
          value={value}
          onChange={(e) => onChange(e.target.value)}
        />
      </div>
    </div>
  );
}

function Row({ children }: { children: ReactNode }) {
  return <div className="vb-form-row">{children}</div>;
}

interface LightDriverFormProps {
  driver: LightDriverId;
  form: LightSettingsForm;
  onChange(next: LightSettingsForm): void;
  /** Ports of the last scan; the port field is a choice only when it found some. */
  ports: readonly string[];
  scanning: boolean;
  /** Present only inside the desktop host. */
  onScan?: () => void;
}

/** The form of one light driver, ending with the preview of the ON command when there is one. */
export function LightDriverForm({ driver, form, onChange, ports, scanning, onScan }: LightDriverFormProps) {
  const t = useTranslate();
  const field = (key: keyof LightSettingsForm) => ({
    value: String(form[key]),
    onChange: (e: { target: { value: string } }) => onChange({ ...form, [key]: e.target.value }),
  });
  const preview = lightPreview(driver, form);
  // Offered only where TLS is in use; what was typed stays in the form either way.
  const caCert = (key: "http_ca_cert" | "mqtt_ca_cert") => (
    <CaCertField
      label={t("billiard.tableSettings.caCert")}
      value={form[key]}
      onChange={(v) => onChange({ ...form, [key]: v })}
    />
  );

  let body: ReactNode = null;
  if (driver === "http_relay") {
    const custom = form.preset === "custom";
    body = (
      <>
        <Select
          label={t("billiard.tableSettings.relayPreset")}
          options={HTTP_PRESETS.map((p) => ({ value: p.value, label: t(p.key) }))}
          value={form.preset}
          onChange={(e) => onChange(withPreset(form, e.target.value))}
        />
        {custom ? (
          <>
            <Row>
              <Select
                label={t("billiard.tableSettings.httpMethod")}
                options={HTTP_METHODS.map((m) => ({ value: m, label: m }))}
                className="vb-form-row__narrow"
                {...field("method")}
              />
              <Input
                label={t("billiard.tableSettings.urlTemplate")}
                placeholder="http://192.168.1.100/api/switch/turn_{on_off}"
                {...field("template")}
              />
            </Row>
            <Input
              label={t("billiard.tableSettings.authHeader")}
              type="password"
              autoComplete="off"
              placeholder="Bearer eyJhbGciOi..."
              {...field("auth_header")}
            />
            {form.method !== "GET" && (
              <Input
                label={t("billiard.tableSettings.bodyTemplate")}
                placeholder={'{"entity_id":"switch.table_{pin}","on":{bool}}'}
                {...field("body")}
              />
            )}
          </>
        ) : (
          <Input label={t("billiard.tableSettings.relayUrl")} placeholder="http://192.168.1.100" {...field("url")} />
        )}
        {httpUsesTls(form) && caCert("http_ca_cert")}
        <Input
          label={t("billiard.tableSettings.pinNumber")}
          type="number"
          className="vb-form-row__narrow"
          {...field("pin")}
        />
        {form.preset !== "shelly" && form.preset !== "tasmota" && (
          <Row>
            <Input
              label={t("billiard.tableSettings.statusUrl")}
              placeholder="http://192.168.1.100/status?pin={pin}"
              {...field("status_url")}
            />
            <Input
              label={t("billiard.tableSettings.statusOnText")}
              placeholder="ON"
              {...field("http_status_on_text")}
            />
          </Row>
        )}
      </>
    );
  } else if (driver === "tuya") {
    body = (
      <>
        <Input label="Device ID" {...field("device_id")} />
        <Row>
          <Input label="Access Key" autoComplete="off" {...field("access_key")} />
          <Input label="Secret Key" type="password" autoComplete="off" {...field("secret_key")} />
        </Row>
        <Row>
          <Select
            label={t("billiard.tableSettings.region")}
            options={TUYA_REGIONS.map((r) => ({ value: r, label: r.toUpperCase() }))}
            className="vb-form-row__narrow"
            {...field("region")}
          />
          <Input label={t("billiard.tableSettings.switchCode")} placeholder="switch_1" {...field("switch_code")} />
        </Row>
      </>
    );
  } else if (driver === "mqtt") {
    body = (
      <>
        <Row>
          <Input label={t("billiard.tableSettings.mqttBroker")} placeholder="192.168.1.50" {...field("broker")} />
          <Input
            label={t("billiard.tableSettings.mqttPort")}
            type="number"
            placeholder={form.use_tls ? "8883" : "1883"}
            className="vb-form-row__narrow"
            {...field("mqtt_port")}
          />
        </Row>
        <Tick
          label={t("billiard.tableSettings.mqttUseTls")}
          checked={form.use_tls}
          onChange={(on) => onChange(withUseTls(form, on))}
        />
        {mqttUsesTls(form) && caCert("mqtt_ca_cert")}
        <Input label={t("billiard.tableSettings.mqttTopic")} placeholder="cmnd/table1/POWER" {...field("topic")} />
        <Row>
          <Input label={t("billiard.tableSettings.mqttUsername")} autoComplete="off" {...field("username")} />
          <Input
            label={t("billiard.tableSettings.mqttPassword")}
            type="password"
            autoComplete="off"
            {...field("password")}
          />
        </Row>
        <Row>
          <Input label={t("billiard.tableSettings.mqttPayloadOn")} placeholder="ON" {...field("payload_on")} />
          <Input label={t("billiard.tableSettings.mqttPayloadOff")} placeholder="OFF" {...field("payload_off")} />
        </Row>
        <Input
          label={t("billiard.tableSettings.stateTopic")}
          placeholder="stat/table1/POWER"
          {...field("state_topic")}
        />
      </>
    );
  } else if (driver === "modbus_tcp") {
    const raw = form.tcp_protocol === "raw_ascii";
    body = (
      <>
        <Select
          label={t("billiard.tableSettings.protocol")}
          options={[
            { value: "modbus_tcp", label: "Modbus TCP (FC 05)" },
            { value: "raw_ascii", label: t("billiard.tableSettings.protocolRawTcp") },
          ]}
          value={form.tcp_protocol}
          onChange={(e) => onChange(withTcpProtocol(form, e.target.value as TcpProtocol))}
        />
        <Row>
          <Input label={t("billiard.tableSettings.tcpHost")} placeholder="192.168.1.200" {...field("tcp_host")} />
          <Input
            label={t("billiard.tableSettings.mqttPort")}
            type="number"
            className="vb-form-row__narrow"
            {...field("tcp_port")}
          />
        </Row>
        <Row>
          {!raw && <Input label={t("billiard.tableSettings.unitId")} type="number" {...field("tcp_unit_id")} />}
          <Input label={t("billiard.tableSettings.coilChannel")} type="number" {...field("tcp_coil")} />
        </Row>
        {raw && (
          <Input
            label={t("billiard.tableSettings.commandTemplate")}
            placeholder="RELAY-SET-255,{channel},{state}"
            {...field("tcp_command")}
          />
        )}
        {raw && (
          <Row>
            <Input
              label={t("billiard.tableSettings.statusCommand")}
              placeholder="RELAY-STATE-255,{channel}"
              {...field("tcp_status_command")}
            />
            <Input label={t("billiard.tableSettings.statusOnText")} placeholder="ON" {...field("tcp_status_on_text")} />
          </Row>
        )}
      </>
    );
  } else if (driver === "serial_relay") {
    const choices = serialPortChoices(ports, form.serial_port);
    body = (
      <>
        <Select
          label={t("billiard.tableSettings.protocol")}
          options={[
            { value: "modbus_rtu", label: "Modbus RTU (RS-485)" },
            { value: "lcus", label: "LCUS / CH340 USB Relay" },
            { value: "ascii", label: t("billiard.tableSettings.protocolSerialAscii") },
          ]}
          value={form.serial_protocol}
          onChange={(e) => onChange(withSerialProtocol(form, e.target.value as SerialProtocol))}
        />
        <div className="vb-form-row vb-form-row--end">
          {choices.length > 0 ? (
            <Select
              label={t("billiard.tableSettings.serialPort")}
              options={choices.map((p) => ({ value: p, label: p }))}
              {...field("serial_port")}
            />
          ) : (
            <Input
              label={t("billiard.tableSettings.serialPort")}
              placeholder="COM3 / /dev/cu.usbserial"
              {...field("serial_port")}
            />
          )}
          {onScan && (
            <Button look="secondary" leftIcon={<SearchIcon size={16} />} loading={scanning} onClick={onScan}>
              {t("billiard.tableSettings.scanPorts")}
            </Button>
          )}
        </div>
        <Row>
          <Select
            label={t("billiard.tableSettings.baudRate")}
            options={SERIAL_BAUD_RATES.map((b) => ({ value: b, label: b }))}
            {...field("serial_baud")}
          />
          {form.serial_protocol === "modbus_rtu" && (
            <Input label={t("billiard.tableSettings.unitId")} type="number" {...field("serial_unit_id")} />
          )}
          <Input label={t("billiard.tableSettings.coilChannel")} type="number" {...field("serial_channel")} />
        </Row>
        {form.serial_protocol === "ascii" && (
          <Input
            label={t("billiard.tableSettings.commandTemplate")}
            placeholder={"AT+CH{channel}={state}\\r\\n"}
            {...field("serial_command")}
          />
        )}
        {form.serial_protocol !== "modbus_rtu" && (
          <Row>
            <Input
              label={t("billiard.tableSettings.statusCommand")}
              placeholder={form.serial_protocol === "lcus" ? "\\xFF" : "AT+STATUS\\r\\n"}
              {...field("serial_status_command")}
            />
            <Input
              label={t("billiard.tableSettings.statusOnText")}
              placeholder="CH1:ON"
              {...field("serial_status_on_text")}
            />
          </Row>
        )}
      </>
    );
  }

  return (
    <div className="vb-driver-form">
      {body}
      {preview !== null && (
        <output className="vb-preview" data-testid="light-preview">
          {preview}
        </output>
      )}
    </div>
  );
}
