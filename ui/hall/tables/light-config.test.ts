import { describe, expect, it } from "vitest";
import {
  defaultLightForm,
  formFromLightConfig,
  httpUsesTls,
  lightCanReport,
  lightConfigFromForm,
  lightPreview,
  mqttUsesTls,
  parseLightConfig,
  serialPortChoices,
  withPreset,
  withScannedPorts,
  withSerialProtocol,
  withTcpProtocol,
  withUseTls,
  type LightSettingsForm,
} from "./light-config";

const PEM = "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\n-----END CERTIFICATE-----";
const form = (over: Partial<LightSettingsForm> = {}): LightSettingsForm => ({ ...defaultLightForm(), ...over });
const fromText = (text: string | null) => formFromLightConfig(parseLightConfig(text));

describe("parseLightConfig", () => {
  it.each([
    ["absent", null, {}],
    ["empty", "", {}],
    ["not JSON", "{broker: 1", {}],
    ["an array", '["a"]', {}],
    ["a number", "5", {}],
    ["JSON null", "null", {}],
    [
      "an object: null dropped, numbers, booleans and objects as JSON text",
      '{"broker":"b","port":1883,"use_tls":true,"retain":null,"extra":{"k":[1]}}',
      { broker: "b", port: "1883", use_tls: "true", extra: '{"k":[1]}' },
    ],
  ])("%s", (_name, text, map) => {
    expect({ ...parseLightConfig(text) }).toEqual(map);
  });

  it("keeps a key named __proto__ as a plain entry", () => {
    const map = parseLightConfig('{"__proto__":"x","topic":"t"}');
    expect(Object.keys(map)).toEqual(["__proto__", "topic"]);
    expect(map.topic).toBe("t");
  });
});

describe("stored settings round trip through the form", () => {
  it.each([
    ["http_relay", '{"preset":"generic","url":"http://192.168.1.30","pin":"2"}'],
    ["http_relay", '{"preset":"shelly","url":"http://10.0.0.5","pin":"0"}'],
    ["http_relay", '{"preset":"tasmota","url":"http://10.0.0.6","pin":"1"}'],
    [
      "http_relay",
      '{"preset":"custom","url":"","pin":"3","method":"POST","template":"http://ha.local/api/switch/turn_{on_off}",' +
        '"auth_header":"Bearer abc","body":"{\\"entity_id\\":\\"switch.table_{pin}\\",\\"on\\":{bool}}"}',
    ],
    ["http_relay", '{"preset":"custom","url":"http://r","pin":"1","method":"GET","template":""}'],
    ["tuya", '{"device_id":"bf1","access_key":"ak","secret_key":"sk","region":"us","switch_code":"switch_2"}'],
    [
      "mqtt",
      '{"broker":"mqtts://broker.local","port":"8883","use_tls":"true","topic":"hall/t1","username":"op",' +
        '"password":" p w ","payload_on":"1","payload_off":"0"}',
    ],
    [
      "mqtt",
      '{"broker":"127.0.0.1","port":"1883","use_tls":"false","topic":"t","payload_on":"ON","payload_off":"OFF"}',
    ],
    [
      "mqtt",
      `{"broker":"10.0.0.5","port":"8883","use_tls":"true","topic":"t","payload_on":"ON","payload_off":"OFF","ca_cert":${JSON.stringify(PEM)}}`,
    ],
    ["http_relay", `{"preset":"generic","url":"https://192.168.1.30","pin":"1","ca_cert":${JSON.stringify(PEM)}}`],
    [
      "http_relay",
      `{"preset":"custom","url":"","pin":"1","method":"GET","template":"https://ha.local/{on_off}","ca_cert":${JSON.stringify(PEM)}}`,
    ],
    ["modbus_tcp", '{"protocol":"modbus_tcp","host":"192.168.1.200","port":"502","unit_id":"3","coil":"7"}'],
    [
      "modbus_tcp",
      '{"protocol":"raw_ascii","host":"10.0.0.9","port":"4196","unit_id":"1","coil":"2","command":"RELAY-SET-255,{channel},{state}"}',
    ],
    [
      "serial_relay",
      '{"protocol":"modbus_rtu","port_name":"/dev/ttyUSB0","baud_rate":"9600","unit_id":"4","channel":"0"}',
    ],
    ["serial_relay", '{"protocol":"lcus","port_name":"/dev/ttyUSB1","baud_rate":"9600","unit_id":"1","channel":"1"}'],
    [
      "serial_relay",
      '{"protocol":"ascii","port_name":"COM3","baud_rate":"115200","unit_id":"1","channel":"4","command":"AT+CH{channel}={state}\\\\r\\\\n"}',
    ],
  ])("%s %s", (driver, text) => {
    expect(lightConfigFromForm(driver, fromText(text))).toBe(text);
  });
});

describe("formFromLightConfig", () => {
  it("gives every field its default for settings that cannot be read", () => {
    expect(fromText("{oops")).toEqual(defaultLightForm());
    expect(defaultLightForm()).toMatchObject({
      preset: "generic",
      method: "GET",
      pin: "1",
      region: "eu",
      switch_code: "switch_1",
      mqtt_port: "1883",
      use_tls: false,
      payload_on: "ON",
      payload_off: "OFF",
      tcp_protocol: "modbus_tcp",
      tcp_port: "502",
      tcp_unit_id: "1",
      tcp_coil: "0",
      serial_protocol: "modbus_rtu",
      serial_baud: "9600",
      serial_unit_id: "1",
      serial_channel: "0",
    });
  });

  it.each([
    ["shelly numbers its relays from 0", '{"preset":"shelly"}', { pin: "0" }],
    ["an empty preset and method", '{"preset":"","method":""}', { preset: "generic", method: "GET" }],
    [
      "an MQTT broker stored as host",
      '{"host":"192.168.1.50","topic":"t"}',
      { broker: "192.168.1.50", tcp_host: "192.168.1.50" },
    ],
    ["TLS from use_tls: port 8883", '{"broker":"b","use_tls":"true"}', { use_tls: true, mqtt_port: "8883" }],
    ["TLS from the broker's scheme, any case", '{"broker":"SSL://b"}', { use_tls: true }],
    [
      "raw ASCII defaults",
      '{"protocol":"raw_ascii"}',
      { tcp_protocol: "raw_ascii", tcp_port: "4196", serial_protocol: "modbus_rtu", serial_channel: "1" },
    ],
    [
      "LCUS counts channels from 1",
      '{"protocol":"lcus"}',
      { serial_protocol: "lcus", serial_channel: "1", tcp_protocol: "modbus_tcp" },
    ],
    [
      "shared keys fill both drivers",
      '{"host":"h","port":"1234","unit_id":"5","command":"c"}',
      {
        broker: "h",
        tcp_host: "h",
        mqtt_port: "1234",
        tcp_port: "1234",
        tcp_unit_id: "5",
        serial_unit_id: "5",
        tcp_command: "c",
        serial_command: "c",
      },
    ],
  ])("%s", (_name, text, fields) => {
    expect(fromText(text)).toMatchObject(fields);
  });
});

describe("lightConfigFromForm", () => {
  it.each([
    ["no driver", null, form({ broker: "b" }), null],
    ["an unknown driver", "zigbee", form(), null],
    ["defaults of HTTP relay", "http_relay", fromText("{oops"), '{"preset":"generic","url":"","pin":"1"}'],
    [
      "defaults of MQTT",
      "mqtt",
      fromText("{oops"),
      '{"broker":"","port":"1883","use_tls":"false","topic":"","payload_on":"ON","payload_off":"OFF"}',
    ],
    [
      "a host-only MQTT setting is written as broker",
      "mqtt",
      fromText('{"host":"192.168.1.50","topic":"t"}'),
      '{"broker":"192.168.1.50","port":"1883","use_tls":"false","topic":"t","payload_on":"ON","payload_off":"OFF"}',
    ],
    [
      "a blank port with TLS ticked saves 8883; blanks are trimmed; the password is kept as typed",
      "mqtt",
      form({
        broker: " b ",
        mqtt_port: " ",
        use_tls: true,
        topic: " t ",
        username: "  ",
        password: " ",
        payload_on: " ",
        payload_off: " off ",
      }),
      '{"broker":"b","port":"8883","use_tls":"true","topic":"t","password":" ","payload_on":"ON","payload_off":"off"}',
    ],
    [
      "a blank shelly pin saves 0; custom-only fields are dropped for other presets",
      "http_relay",
      form({ preset: "shelly", url: " http://s ", pin: " ", method: "POST", template: "http://t", body: "b" }),
      '{"preset":"shelly","url":"http://s","pin":"0"}',
    ],
    [
      "custom: empty auth header and body are left out",
      "http_relay",
      form({ preset: "custom", method: "PUT", template: " http://t/{pin} ", auth_header: " ", body: "" }),
      '{"preset":"custom","url":"","pin":"1","method":"PUT","template":"http://t/{pin}"}',
    ],
    [
      "Modbus TCP mode writes no command typed in raw ASCII mode before",
      "modbus_tcp",
      withTcpProtocol(fromText('{"protocol":"raw_ascii","host":"h","port":"4196","command":"X{state}"}'), "modbus_tcp"),
      '{"protocol":"modbus_tcp","host":"h","port":"502","unit_id":"1","coil":"0"}',
    ],
    [
      "raw ASCII with blanks takes its defaults",
      "modbus_tcp",
      form({
        tcp_protocol: "raw_ascii",
        tcp_host: " h ",
        tcp_port: "",
        tcp_unit_id: " ",
        tcp_coil: "",
        tcp_command: " C ",
      }),
      '{"protocol":"raw_ascii","host":"h","port":"4196","unit_id":"1","coil":"0","command":"C"}',
    ],
    [
      "serial: a blank channel is 1 outside Modbus RTU; a command only for ASCII",
      "serial_relay",
      form({
        serial_protocol: "lcus",
        serial_port: " COM4 ",
        serial_baud: "",
        serial_channel: "",
        serial_command: "X",
      }),
      '{"protocol":"lcus","port_name":"COM4","baud_rate":"9600","unit_id":"1","channel":"1"}',
    ],
    [
      "MQTT: the CA certificate is trimmed, and a blank one is left out",
      "mqtt",
      form({ broker: "mqtts://b", topic: "t", mqtt_ca_cert: `\n ${PEM}\n\n` }),
      `{"broker":"mqtts://b","port":"1883","use_tls":"false","topic":"t","payload_on":"ON","payload_off":"OFF","ca_cert":${JSON.stringify(PEM)}}`,
    ],
    [
      "MQTT: a CA certificate of blanks",
      "mqtt",
      form({ broker: "b", use_tls: true, mqtt_port: "8883", topic: "t", mqtt_ca_cert: " \n " }),
      '{"broker":"b","port":"8883","use_tls":"true","topic":"t","payload_on":"ON","payload_off":"OFF"}',
    ],
    [
      "HTTP relay: the CA certificate goes with every preset; the MQTT one is not its own",
      "http_relay",
      form({ preset: "tasmota", url: "https://t", http_ca_cert: PEM, mqtt_ca_cert: "other" }),
      `{"preset":"tasmota","url":"https://t","pin":"1","ca_cert":${JSON.stringify(PEM)}}`,
    ],
    [
      "Tuya: trimmed keys and the default switch code",
      "tuya",
      form({ device_id: " d ", access_key: " a ", secret_key: " s ", region: "cn", switch_code: " " }),
      '{"device_id":"d","access_key":"a","secret_key":"s","region":"cn","switch_code":"switch_1"}',
    ],
  ])("%s", (_name, driver, f, text) => {
    expect(lightConfigFromForm(driver, f)).toBe(text);
  });

  it("fills both drivers' CA certificate from a stored one, and writes neither for other drivers", () => {
    const f = fromText(JSON.stringify({ broker: "b", ca_cert: PEM }));
    expect(f).toMatchObject({ mqtt_ca_cert: PEM, http_ca_cert: PEM });
    for (const driver of ["tuya", "modbus_tcp", "serial_relay"]) {
      expect(JSON.parse(lightConfigFromForm(driver, f)!)).not.toHaveProperty("ca_cert");
    }
  });

  it("keeps another driver's typing while the choice moves away and back", () => {
    const typed = form({ broker: "b", topic: "hall/t1", tcp_host: "h" });
    expect(JSON.parse(lightConfigFromForm("modbus_tcp", typed)!)).not.toHaveProperty("broker");
    expect(JSON.parse(lightConfigFromForm("mqtt", typed)!)).toMatchObject({ broker: "b", topic: "hall/t1" });
    expect(JSON.parse(lightConfigFromForm("mqtt", typed)!)).not.toHaveProperty("host");
  });
});

describe("choices that move a neighbouring default", () => {
  it.each([
    ["shelly turns pin 1 into 0", withPreset(form({ pin: "1" }), "shelly"), { preset: "shelly", pin: "0" }],
    ["shelly leaves pin 3", withPreset(form({ pin: "3" }), "shelly"), { pin: "3" }],
    ["tasmota turns pin 0 into 1", withPreset(form({ preset: "shelly", pin: "0" }), "tasmota"), { pin: "1" }],
    ["TLS on moves 1883 to 8883", withUseTls(form({ mqtt_port: "1883" }), true), { use_tls: true, mqtt_port: "8883" }],
    ["TLS on leaves 1884", withUseTls(form({ mqtt_port: "1884" }), true), { use_tls: true, mqtt_port: "1884" }],
    [
      "TLS off moves 8883 to 1883",
      withUseTls(form({ mqtt_port: "8883", use_tls: true }), false),
      { use_tls: false, mqtt_port: "1883" },
    ],
    ["raw ASCII moves 502 to 4196", withTcpProtocol(form({ tcp_port: "502" }), "raw_ascii"), { tcp_port: "4196" }],
    ["Modbus TCP moves 4196 to 502", withTcpProtocol(form({ tcp_port: "4196" }), "modbus_tcp"), { tcp_port: "502" }],
    ["raw ASCII leaves 5020", withTcpProtocol(form({ tcp_port: "5020" }), "raw_ascii"), { tcp_port: "5020" }],
    ["LCUS moves channel 0 to 1", withSerialProtocol(form({ serial_channel: "0" }), "lcus"), { serial_channel: "1" }],
    [
      "Modbus RTU moves channel 1 to 0",
      withSerialProtocol(form({ serial_protocol: "ascii", serial_channel: "1" }), "modbus_rtu"),
      { serial_channel: "0" },
    ],
    ["ASCII leaves channel 5", withSerialProtocol(form({ serial_channel: "5" }), "ascii"), { serial_channel: "5" }],
  ])("%s", (_name, f, fields) => {
    expect(f).toMatchObject(fields);
  });

  it("fills an empty port from a scan, and offers the saved port beside the found ones", () => {
    expect(withScannedPorts(form(), ["/dev/ttyUSB0", "/dev/ttyUSB1"]).serial_port).toBe("/dev/ttyUSB0");
    expect(withScannedPorts(form({ serial_port: "/dev/ttyACM0" }), ["/dev/ttyUSB0"]).serial_port).toBe("/dev/ttyACM0");
    expect(withScannedPorts(form(), []).serial_port).toBe("");
    expect(serialPortChoices(["/dev/ttyUSB0"], "/dev/ttyACM0")).toEqual(["/dev/ttyUSB0", "/dev/ttyACM0"]);
    expect(serialPortChoices(["/dev/ttyUSB0"], "/dev/ttyUSB0")).toEqual(["/dev/ttyUSB0"]);
    expect(serialPortChoices(["/dev/ttyUSB0"], "")).toEqual(["/dev/ttyUSB0"]);
    expect(serialPortChoices([], "/dev/ttyACM0")).toEqual([]);
  });
});

describe("where a CA certificate applies", () => {
  it.each([
    ["MQTT ticked", mqttUsesTls(form({ use_tls: true })), true],
    ["MQTT by the broker's scheme", mqttUsesTls(form({ broker: " TLS://b " })), true],
    ["MQTT plain", mqttUsesTls(form({ broker: "mqtt://b" })), false],
    ["HTTPS relay", httpUsesTls(form({ url: " https://r " })), true],
    ["HTTP relay", httpUsesTls(form({ url: "http://r" })), false],
    [
      "custom HTTPS template",
      httpUsesTls(form({ preset: "custom", url: "http://r", template: "https://r/{pin}" })),
      true,
    ],
    ["custom HTTPS URL without template", httpUsesTls(form({ preset: "custom", url: "https://r" })), true],
    [
      "custom template over a HTTPS URL",
      httpUsesTls(form({ preset: "custom", url: "https://r", template: "http://r" })),
      false,
    ],
  ])("%s", (_name, uses, expected) => {
    expect(uses).toBe(expected);
  });

  it("leaves the preview line as it was", () => {
    const mqtt = form({ broker: "b", use_tls: true, mqtt_port: "8883", topic: "t" });
    expect(lightPreview("mqtt", { ...mqtt, mqtt_ca_cert: PEM })).toBe(lightPreview("mqtt", mqtt));
    const relay = form({ url: "https://r" });
    expect(lightPreview("http_relay", { ...relay, http_ca_cert: PEM })).toBe("https://r/?pin=1&state=1");
  });
});

describe("lightPreview", () => {
  it.each([
    ["none", null, form({ url: "http://r" }), null],
    ["Tuya", "tuya", form({ device_id: "d" }), null],
    // HTTP relay, every preset
    ["generic", "http_relay", form({ url: " http://192.168.1.30/ ", pin: "2" }), "http://192.168.1.30/?pin=2&state=1"],
    ["generic, blank pin", "http_relay", form({ url: "http://r", pin: " " }), "http://r/?pin=1&state=1"],
    ["generic without a scheme", "http_relay", form({ url: "192.168.1.30" }), null],
    ["generic with a capital scheme", "http_relay", form({ url: "HTTP://r" }), null],
    [
      "shelly, blank pin",
      "http_relay",
      form({ preset: "shelly", url: "https://s//", pin: "" }),
      "https://s/relay/0?turn=on",
    ],
    ["tasmota", "http_relay", form({ preset: "tasmota", url: "http://t", pin: "1" }), "http://t/cm?cmnd=Power1%20On"],
    [
      "custom GET fills every placeholder",
      "http_relay",
      form({
        preset: "custom",
        template: " http://ha/{pin}/{channel}/turn_{on_off}?s={state}&b={bool}&U={ON_OFF} ",
        pin: "3",
      }),
      "http://ha/3/3/turn_on?s=1&b=true&U=ON",
    ],
    [
      "custom POST from the URL when no template",
      "http_relay",
      form({ preset: "custom", method: "POST", url: " https://x/relay " }),
      "POST https://x/relay",
    ],
    [
      "custom method in capitals",
      "http_relay",
      form({ preset: "custom", method: "put", template: "http://x/{pin}" }),
      "PUT http://x/1",
    ],
    [
      "custom template that is no address",
      "http_relay",
      form({ preset: "custom", template: "ftp://x", url: "http://y" }),
      null,
    ],
    // MQTT
    ["MQTT", "mqtt", form({ broker: "192.168.1.50", topic: " hall/t1 " }), "mqtt://192.168.1.50:1883 → hall/t1 = ON"],
    [
      "MQTT, TLS ticked, blank port",
      "mqtt",
      form({ broker: "b", mqtt_port: "", use_tls: true, topic: "t" }),
      "mqtts://b:8883 → t = ON",
    ],
    [
      "MQTT, TLS by scheme, own port kept",
      "mqtt",
      form({ broker: "MQTTS://b.example:8884/", topic: "t" }),
      "mqtts://b.example:8884 → t = ON",
    ],
    [
      "MQTT over tcp:// with a payload",
      "mqtt",
      form({ broker: "tcp://b", mqtt_port: "1999", topic: "t", payload_on: " 1 " }),
      "mqtt://b:1999 → t = 1",
    ],
    ["MQTT, nothing but a scheme", "mqtt", form({ broker: "mqtt://", topic: "t" }), null],
    ["MQTT without topic", "mqtt", form({ broker: "b", topic: " " }), null],
    // Modbus TCP
    [
      "Modbus TCP",
      "modbus_tcp",
      form({ tcp_host: "TCP://192.168.1.200/" }),
      "modbus://192.168.1.200:502 [unit 1, coil 0 → ON]",
    ],
    [
      "Modbus TCP, port in the host",
      "modbus_tcp",
      form({ tcp_host: "10.0.0.9:5020", tcp_unit_id: "2", tcp_coil: "5" }),
      "modbus://10.0.0.9:5020 [unit 2, coil 5 → ON]",
    ],
    [
      "raw ASCII",
      "modbus_tcp",
      form({
        tcp_protocol: "raw_ascii",
        tcp_host: "10.0.0.9",
        tcp_port: "",
        tcp_coil: "3",
        tcp_command: "RELAY-SET-255,{channel},{state}",
      }),
      "tcp://10.0.0.9:4196 → RELAY-SET-255,3,1",
    ],
    ["raw ASCII without command", "modbus_tcp", form({ tcp_protocol: "raw_ascii", tcp_host: "h" }), null],
    ["Modbus TCP without host", "modbus_tcp", form({ tcp_host: " " }), null],
    // Serial relay
    [
      "Modbus RTU",
      "serial_relay",
      form({ serial_port: "/dev/ttyUSB0" }),
      "/dev/ttyUSB0 @ 9600 [Modbus RTU unit 1, coil 0 → ON]",
    ],
    [
      "LCUS, blank channel",
      "serial_relay",
      form({ serial_protocol: "lcus", serial_port: "COM3", serial_channel: "" }),
      "COM3 @ 9600 [LCUS ch 1 → ON]",
    ],
    [
      "ASCII keeps escapes as typed",
      "serial_relay",
      form({
        serial_protocol: "ascii",
        serial_port: "COM3",
        serial_baud: "115200",
        serial_channel: "2",
        serial_command: "AT+CH{channel}={state}\\r\\n",
      }),
      "COM3 @ 115200 → AT+CH2=1\\r\\n",
    ],
    ["ASCII without command", "serial_relay", form({ serial_protocol: "ascii", serial_port: "COM3" }), null],
    ["serial without port", "serial_relay", form({ serial_port: " " }), null],
  ])("%s", (_name, driver, f, line) => {
    expect(lightPreview(driver, f)).toBe(line);
  });
});

describe("read-back settings", () => {
  it("saves each driver's status keys only when given, and only where the driver can use them", () => {
    const f = {
      ...defaultLightForm(),
      state_topic: " stat/t1/POWER ",
      status_url: "http://r/status",
      http_status_on_text: "ON",
      tcp_status_command: "R{channel}?",
      tcp_status_on_text: "=1",
      serial_status_command: "\\xFF",
      serial_status_on_text: "CH1:ON",
    };
    expect(JSON.parse(lightConfigFromForm("mqtt", f)!).state_topic).toBe("stat/t1/POWER");
    expect(JSON.parse(lightConfigFromForm("http_relay", f)!)).toMatchObject({
      status_url: "http://r/status",
      status_on_text: "ON",
    });
    expect(JSON.parse(lightConfigFromForm("http_relay", { ...f, preset: "shelly" })!)).not.toHaveProperty("status_url");
    expect(JSON.parse(lightConfigFromForm("modbus_tcp", f)!)).not.toHaveProperty("status_command");
    expect(
      JSON.parse(lightConfigFromForm("modbus_tcp", { ...f, tcp_protocol: "raw_ascii", tcp_command: "X" })!),
    ).toMatchObject({
      status_command: "R{channel}?",
      status_on_text: "=1",
    });
    expect(JSON.parse(lightConfigFromForm("serial_relay", f)!)).not.toHaveProperty("status_command");
    expect(JSON.parse(lightConfigFromForm("serial_relay", { ...f, serial_protocol: "lcus" })!)).toMatchObject({
      status_command: "\\xFF",
      status_on_text: "CH1:ON",
    });
    // Settings without read-back are written exactly as before.
    expect(lightConfigFromForm("mqtt", defaultLightForm())).not.toContain("state");
    // And read back into the form.
    const back = formFromLightConfig(
      parseLightConfig(lightConfigFromForm("modbus_tcp", { ...f, tcp_protocol: "raw_ascii", tcp_command: "X" })),
    );
    expect([back.tcp_status_command, back.tcp_status_on_text]).toEqual(["R{channel}?", "=1"]);
  });

  it.each([
    ["tuya", {}, true],
    ["modbus_tcp", { protocol: "modbus_tcp", host: "h" }, true],
    ["modbus_tcp", { protocol: "raw_ascii", host: "h", command: "X" }, false],
    ["modbus_tcp", { protocol: "raw_ascii", host: "h", command: "X", status_command: "S?" }, true],
    ["serial_relay", { port_name: "/dev/x" }, true],
    ["serial_relay", { port_name: "/dev/x", protocol: "lcus" }, false],
    ["serial_relay", { port_name: "/dev/x", protocol: "ascii", status_command: " " }, false],
    ["serial_relay", { port_name: "/dev/x", protocol: "ascii", status_command: "S?" }, true],
    ["mqtt", { broker: "b", topic: "t" }, false],
    ["mqtt", { broker: "b", topic: "t", state_topic: "s" }, true],
    ["http_relay", { preset: "shelly", url: "http://r" }, true],
    ["http_relay", { preset: "tasmota", url: "http://r" }, true],
    ["http_relay", { preset: "generic", url: "http://r" }, false],
    ["http_relay", { preset: "custom", url: "http://r", status_url: "http://r/s" }, true],
    ["zigbee", {}, false],
  ] as const)("%s %j can report: %s", (driver, config, expected) => {
    expect(lightCanReport(driver, JSON.stringify(config))).toBe(expected);
  });
});
