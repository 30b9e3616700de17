// A table's light settings as the interface reads and writes them. The stored form
// (`lightConfig`) is the text of one JSON object whose values are all strings; the
// same text goes to the host unchanged. The editor works on one flat form record that
// holds every driver's fields at once, so switching the driver choice back and forth
// keeps what was typed, and only the chosen driver's keys are written on save.

export type LightDriverId = "http_relay" | "tuya" | "mqtt" | "modbus_tcp" | "serial_relay";

/** The "Control source" choice in its order; null is "None (visual only)". */
export const LIGHT_DRIVERS: readonly { value: LightDriverId | null; key: string }[] = [
  { value: null, key: "billiard.lightDriver.none" },
  { value: "http_relay", key: "billiard.lightDriver.httpRelay" },
  { value: "tuya", key: "billiard.lightDriver.tuya" },
  { value: "mqtt", key: "billiard.lightDriver.mqtt" },
  { value: "modbus_tcp", key: "billiard.lightDriver.modbusTcp" },
  { value: "serial_relay", key: "billiard.lightDriver.serialRelay" },
];

export function isLightDriverId(value: unknown): value is LightDriverId {
  return LIGHT_DRIVERS.some((d) => d.value !== null && d.value === value);
}

export type HttpPreset = "generic" | "shelly" | "tasmota" | "custom";
export const HTTP_PRESETS: readonly { value: HttpPreset; key: string }[] = [
  { value: "generic", key: "billiard.tableSettings.presetGeneric" },
  { value: "shelly", key: "billiard.tableSettings.presetShelly" },
  { value: "tasmota", key: "billiard.tableSettings.presetTasmota" },
  { value: "custom", key: "billiard.tableSettings.presetCustom" },
];
export const HTTP_METHODS = ["GET", "POST", "PUT"] as const;
export const TUYA_REGIONS = ["eu", "us", "cn", "in"] as const;
export type TcpProtocol = "modbus_tcp" | "raw_ascii";
export type SerialProtocol = "modbus_rtu" | "lcus" | "ascii";
export const SERIAL_BAUD_RATES = ["9600", "19200", "38400", "57600", "115200"] as const;

/** The editor's form record: every driver's fields, all text but `use_tls`. */
export interface LightSettingsForm {
  // HTTP relay
  preset: string;
  method: string;
  url: string;
  pin: string;
  template: string;
  auth_header: string;
  body: string;
  /** PEM text trusted for an https:// relay instead of the public roots. */
  http_ca_cert: string;
  // Tuya cloud
  device_id: string;
  access_key: string;
  secret_key: string;
  region: string;
  switch_code: string;
  // MQTT
  broker: string;
  mqtt_port: string;
  use_tls: boolean;
  topic: string;
  username: string;
  password: string;
  payload_on: string;
  payload_off: string;
  /** PEM text trusted for a TLS broker instead of the public roots. */
  mqtt_ca_cert: string;
  // Modbus TCP
  tcp_protocol: TcpProtocol;
  tcp_host: string;
  tcp_port: string;
  tcp_unit_id: string;
  tcp_coil: string;
  tcp_command: string;
  // Serial relay
  serial_protocol: SerialProtocol;
  serial_port: string;
  serial_baud: string;
  serial_unit_id: string;
  serial_channel: string;
  serial_command: string;
  // Reading the state back (optional; empty means the light is not read back)
  /** MQTT topic where the device reports its state. */
  state_topic: string;
  /** Generic / custom HTTP relay: the URL that reports the state, and the text meaning on. */
  status_url: string;
  http_status_on_text: string;
  /** Raw ASCII controller: the status command and the text in its reply meaning on. */
  tcp_status_command: string;
  tcp_status_on_text: string;
  /** LCUS / ASCII serial board: the status query and the text in its reply meaning on. */
  serial_status_command: string;
  serial_status_on_text: string;
}

export type LightConfigMap = Record<string, string>;

/**
 * Stored settings text to a map of key to text. Absent, empty, unreadable or
 * non-object text gives an empty map; null values are dropped; other values become
 * text, numbers and booleans in their JSON form.
 */
export function parseLightConfig(text: string | null | undefined): LightConfigMap {
  const map: LightConfigMap = Object.create(null) as LightConfigMap;
  if (!text) return map;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return map;
  }
  if (typeof value !== "object" || value === null || Array.isArray(value)) return map;
  for (const [key, v] of Object.entries(value as Record<string, unknown>)) {
    if (v === null || v === undefined) continue;
    map[key] = typeof v === "string" ? v : JSON.stringify(v);
  }
  return map;
}

const TLS_SCHEME = /^(mqtts|ssl|tls):\/\//i;

/** The form record filled from a parsed map; a key shared by two drivers pre-fills both. */
export function formFromLightConfig(m: LightConfigMap): LightSettingsForm {
  const preset = m.preset ? m.preset : "generic";
  const tcpProtocol: TcpProtocol = m.protocol === "raw_ascii" ? "raw_ascii" : "modbus_tcp";
  const serialProtocol: SerialProtocol = m.protocol === "lcus" || m.protocol === "ascii" ? m.protocol : "modbus_rtu";
  return {
    preset,
    method: m.method ? m.method : "GET",
    url: m.url ?? "",
    pin: m.pin ?? (preset === "shelly" ? "0" : "1"),
    template: m.template ?? "",
    auth_header: m.auth_header ?? "",
    body: m.body ?? "",
    http_ca_cert: m.ca_cert ?? "",
    device_id: m.device_id ?? "",
    access_key: m.access_key ?? "",
    secret_key: m.secret_key ?? "",
    region: m.region ?? "eu",
    switch_code: m.switch_code ?? "switch_1",
    // Older settings named the broker `host`.
    broker: m.broker || m.host || "",
    mqtt_port: m.port ?? (m.use_tls === "true" ? "8883" : "1883"),
    use_tls: m.use_tls === "true" || TLS_SCHEME.test(m.broker ?? ""),
    topic: m.topic ?? "",
    username: m.username ?? "",
    password: m.password ?? "",
    payload_on: m.payload_on ?? "ON",
    payload_off: m.payload_off ?? "OFF",
    mqtt_ca_cert: m.ca_cert ?? "",
    tcp_protocol: tcpProtocol,
    tcp_host: m.host ?? "",
    tcp_port: m.port ?? (tcpProtocol === "raw_ascii" ? "4196" : "502"),
    tcp_unit_id: m.unit_id ?? "1",
    tcp_coil: m.coil ?? "0",
    tcp_command: m.command ?? "",
    serial_protocol: serialProtocol,
    serial_port: m.port_name ?? "",
    serial_baud: m.baud_rate ?? "9600",
    serial_unit_id: m.unit_id ?? "1",
    serial_channel: m.channel ?? (m.protocol === undefined || m.protocol === "modbus_rtu" ? "0" : "1"),
    serial_command: m.command ?? "",
    state_topic: m.state_topic ?? "",
    status_url: m.status_url ?? "",
    http_status_on_text: m.status_on_text ?? "",
    tcp_status_command: m.status_command ?? "",
    tcp_status_on_text: m.status_on_text ?? "",
    serial_status_command: m.status_command ?? "",
    serial_status_on_text: m.status_on_text ?? "",
  };
}

/** The form record of a table without settings: every field at its default. */
export function defaultLightForm(): LightSettingsForm {
  return formFromLightConfig({});
}

const or = (text: string, fallback: string) => {
  const t = text.trim();
  return t === "" ? fallback : t;
};

/** Writes `key` only when the trimmed text is not empty: settings without read-back stay as they were. */
const optional = (out: Record<string, string>, key: string, text: string) => {
  if (text.trim() !== "") out[key] = text.trim();
};

/**
 * The stored text for a driver and the form record: only that driver's keys, in a
 * fixed order, every value a string. Null for no driver (or one this editor does not
 * know).
 */
export function lightConfigFromForm(driver: string | null | undefined, f: LightSettingsForm): string | null {
  const out: Record<string, string> = {};
  switch (driver) {
    case "http_relay": {
      out.preset = f.preset;
      out.url = f.url.trim();
      out.pin = or(f.pin, f.preset === "shelly" ? "0" : "1");
      if (f.preset === "custom") {
        out.method = f.method;
        out.template = f.template.trim();
        if (f.auth_header.trim() !== "") out.auth_header = f.auth_header.trim();
        if (f.body.trim() !== "") out.body = f.body.trim();
      }
      if (f.http_ca_cert.trim() !== "") out.ca_cert = f.http_ca_cert.trim();
      // Shelly and Tasmota report by themselves; other boards only through a status URL.
      if (f.preset !== "shelly" && f.preset !== "tasmota" && f.status_url.trim() !== "") {
        out.status_url = f.status_url.trim();
        optional(out, "status_on_text", f.http_status_on_text);
      }
      break;
    }
    case "tuya":
      out.device_id = f.device_id.trim();
      out.access_key = f.access_key.trim();
      out.secret_key = f.secret_key.trim();
      out.region = f.region;
      out.switch_code = or(f.switch_code, "switch_1");
      break;
    case "mqtt":
      out.broker = f.broker.trim();
      out.port = or(f.mqtt_port, f.use_tls ? "8883" : "1883");
      out.use_tls = f.use_tls ? "true" : "false";
      out.topic = f.topic.trim();
      if (f.username.trim() !== "") out.username = f.username.trim();
      // A password is kept exactly as typed: blanks may be part of it.
      if (f.password !== "") out.password = f.password;
      out.payload_on = or(f.payload_on, "ON");
      out.payload_off = or(f.payload_off, "OFF");
      if (f.mqtt_ca_cert.trim() !== "") out.ca_cert = f.mqtt_ca_cert.trim();
      optional(out, "state_topic", f.state_topic);
      break;
    case "modbus_tcp":
      out.protocol = f.tcp_protocol;
      out.host = f.tcp_host.trim();
      out.port = or(f.tcp_port, f.tcp_protocol === "raw_ascii" ? "4196" : "502");
      out.unit_id = or(f.tcp_unit_id, "1");
      out.coil = or(f.tcp_coil, "0");
      if (f.tcp_protocol === "raw_ascii") {
        out.command = f.tcp_command.trim();
        if (f.tcp_status_command.trim() !== "") {
          out.status_command = f.tcp_status_command.trim();
          optional(out, "status_on_text", f.tcp_status_on_text);
        }
      }
      break;
    case "serial_relay":
      out.protocol = f.serial_protocol;
      out.port_name = f.serial_port.trim();
      out.baud_rate = or(f.serial_baud, "9600");
      out.unit_id = or(f.serial_unit_id, "1");
      out.channel = or(f.serial_channel, f.serial_protocol === "modbus_rtu" ? "0" : "1");
      if (f.serial_protocol === "ascii") out.command = f.serial_command.trim();
      if (f.serial_protocol !== "modbus_rtu" && f.serial_status_command.trim() !== "") {
        out.status_command = f.serial_status_command.trim();
        optional(out, "status_on_text", f.serial_status_on_text);
      }
      break;
    default:
      return null;
  }
  return JSON.stringify(out);
}

/** Whether the MQTT settings select TLS: the tick, or a TLS scheme on the broker address. */
export function mqttUsesTls(f: LightSettingsForm): boolean {
  return f.use_tls || TLS_SCHEME.test(f.broker.trim());
}

/** Whether the HTTP relay's request goes to an https:// address (the template's, for custom). */
export function httpUsesTls(f: LightSettingsForm): boolean {
  const source = f.preset === "custom" ? or(f.template, f.url.trim()) : f.url.trim();
  return source.startsWith("https://");
}

// ---------------------------------------------------------------------------
// Choices that adjust a neighbouring field when it still holds the other choice's default.

/** Shelly numbers its relays from 0, the others from 1. */
export function withPreset(f: LightSettingsForm, preset: string): LightSettingsForm {
  let pin = f.pin;
  if (preset === "shelly" && pin === "1") pin = "0";
  else if (preset !== "shelly" && pin === "0") pin = "1";
  return { ...f, preset, pin };
}

/** Ticking TLS moves the standard port 1883 to 8883 and back; any other port stays. */
export function withUseTls(f: LightSettingsForm, useTls: boolean): LightSettingsForm {
  let port = f.mqtt_port;
  if (useTls && port === "1883") port = "8883";
  else if (!useTls && port === "8883") port = "1883";
  return { ...f, use_tls: useTls, mqtt_port: port };
}

/** Raw ASCII controllers listen on 4196 by default, Modbus TCP on 502. */
export function withTcpProtocol(f: LightSettingsForm, protocol: TcpProtocol): LightSettingsForm {
  let port = f.tcp_port;
  if (protocol === "raw_ascii" && port === "502") port = "4196";
  else if (protocol === "modbus_tcp" && port === "4196") port = "502";
  return { ...f, tcp_protocol: protocol, tcp_port: port };
}

/** Modbus RTU coils count from 0, LCUS and ASCII channels from 1. */
export function withSerialProtocol(f: LightSettingsForm, protocol: SerialProtocol): LightSettingsForm {
  let channel = f.serial_channel;
  if (protocol === "modbus_rtu" && channel === "1") channel = "0";
  else if (protocol !== "modbus_rtu" && channel === "0") channel = "1";
  return { ...f, serial_protocol: protocol, serial_channel: channel };
}

/** After a port scan: a form without a port takes the first one found. */
export function withScannedPorts(f: LightSettingsForm, ports: readonly string[]): LightSettingsForm {
  return f.serial_port === "" && ports.length > 0 ? { ...f, serial_port: ports[0]! } : f;
}

/**
 * The port choice after a scan: the ports found, plus the form's own port when it is
 * set and was not found. Empty when the scan found nothing (the field is then free text).
 */
export function serialPortChoices(ports: readonly string[], current: string): string[] {
  if (ports.length === 0) return [];
  return current !== "" && !ports.includes(current) ? [...ports, current] : [...ports];
}

// ---------------------------------------------------------------------------
// The one-line preview of the ON command.

/** A template filled as the ON command: {pin} and {channel} the given number, {state} 1, on, ON, true. */
function fillOn(template: string, channel: string): string {
  return template
    .replaceAll("{pin}", channel)
    .replaceAll("{channel}", channel)
    .replaceAll("{state}", "1")
    .replaceAll("{on_off}", "on")
    .replaceAll("{ON_OFF}", "ON")
    .replaceAll("{bool}", "true");
}

const isHttpUrl = (s: string) => s.startsWith("http://") || s.startsWith("https://");
const stripTrailingSlashes = (s: string) => s.replace(/\/+$/, "");
const hasPort = (address: string) => /:\d+$/.test(address);

function httpPreview(f: LightSettingsForm): string | null {
  if (f.preset === "custom") {
    const source = or(f.template, f.url.trim());
    if (!isHttpUrl(source)) return null;
    const filled = fillOn(source, or(f.pin, "1"));
    const method = f.method.toUpperCase();
    return method === "GET" ? filled : `${method} ${filled}`;
  }
  const url = stripTrailingSlashes(f.url.trim());
  if (!isHttpUrl(url)) return null;
  if (f.preset === "shelly") return `${url}/relay/${or(f.pin, "0")}?turn=on`;
  if (f.preset === "tasmota") return `${url}/cm?cmnd=Power${or(f.pin, "1")}%20On`;
  return `${url}/?pin=${or(f.pin, "1")}&state=1`;
}

function mqttPreview(f: LightSettingsForm): string | null {
  const broker = f.broker.trim();
  const topic = f.topic.trim();
  if (broker === "" || topic === "") return null;
  const tls = mqttUsesTls(f);
  let address = stripTrailingSlashes(broker.replace(/^(mqtt|mqtts|ssl|tls|tcp):\/\//i, ""));
  if (address === "") return null;
  if (!hasPort(address)) address += `:${or(f.mqtt_port, tls ? "8883" : "1883")}`;
  return `${tls ? "mqtts" : "mqtt"}://${address} → ${topic} = ${or(f.payload_on, "ON")}`;
}

function modbusTcpPreview(f: LightSettingsForm): string | null {
  const raw = f.tcp_protocol === "raw_ascii";
  let address = stripTrailingSlashes(f.tcp_host.trim().replace(/^tcp:\/\//i, ""));
  if (address === "") return null;
  if (!hasPort(address)) address += `:${or(f.tcp_port, raw ? "4196" : "502")}`;
  const coil = or(f.tcp_coil, "0");
  if (raw) {
    const command = f.tcp_command.trim();
    return command === "" ? null : `tcp://${address} → ${fillOn(command, coil)}`;
  }
  return `modbus://${address} [unit ${or(f.tcp_unit_id, "1")}, coil ${coil} → ON]`;
}

function serialPreview(f: LightSettingsForm): string | null {
  const port = f.serial_port.trim();
  if (port === "") return null;
  const baud = or(f.serial_baud, "9600");
  const channel = or(f.serial_channel, f.serial_protocol === "modbus_rtu" ? "0" : "1");
  if (f.serial_protocol === "ascii") {
    const command = f.serial_command.trim();
    return command === "" ? null : `${port} @ ${baud} → ${fillOn(command, channel)}`;
  }
  if (f.serial_protocol === "lcus") return `${port} @ ${baud} [LCUS ch ${channel} → ON]`;
  return `${port} @ ${baud} [Modbus RTU unit ${or(f.serial_unit_id, "1")}, coil ${channel} → ON]`;
}

/**
 * The one line under a driver's form saying what ON will send, or null when the
 * settings do not yet make a command (and for Tuya, whose command is a cloud call).
 */
export function lightPreview(driver: string | null | undefined, f: LightSettingsForm): string | null {
  switch (driver) {
    case "http_relay":
      return httpPreview(f);
    case "mqtt":
      return mqttPreview(f);
    case "modbus_tcp":
      return modbusTcpPreview(f);
    case "serial_relay":
      return serialPreview(f);
    default:
      return null;
  }
}

// ---------------------------------------------------------------------------
// Whether a light can be read back at all, from its stored settings.

/**
 * True when the device, as configured, can say whether its light is on: Modbus TCP coils,
 * Modbus RTU boards and Tuya always; MQTT with a state topic; Shelly and Tasmota relays, or
 * another relay with a status URL; raw TCP and LCUS / ASCII boards with a status command.
 * The hall watches only these lights.
 */
export function lightCanReport(driver: string | null | undefined, config: string | null | undefined): boolean {
  const m = parseLightConfig(config);
  const has = (key: string) => (m[key] ?? "").trim() !== "";
  switch (driver) {
    case "tuya":
      return true;
    case "modbus_tcp":
      return m.protocol !== "raw_ascii" || has("status_command");
    case "serial_relay":
      return m.protocol === "lcus" || m.protocol === "ascii" ? has("status_command") : true;
    case "mqtt":
      return has("state_topic");
    case "http_relay":
      return m.preset === "shelly" || m.preset === "tasmota" || has("status_url");
    default:
      return false;
  }
}
