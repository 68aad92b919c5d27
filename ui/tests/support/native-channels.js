// The channel names of the shell's own dispatch table, read from its C++ source, so the page
// fakes and checks follow the table the program really has.
import { readFileSync } from "node:fs";

import { firstString, initializerRows } from "./cpp-rows.js";

const BRIDGE = new URL("../../../src/shell/bridge.cpp", import.meta.url);
const bridgeSource = () => readFileSync(BRIDGE, "utf8");

// The first piece of each row of `kChannels[] = { ... };`: {"name", handler}.
export function nativeChannels() {
  const source = bridgeSource();
  const table = /\bkChannels\[\]\s*=/.exec(source);
  if (!table) throw new Error("channel table not found in bridge.cpp");
  return initializerRows(source, table.index).map(firstString);
}

// The start of the plain text the shell rejects a name with that is not on the table; the
// name follows it.
export function unsupportedChannelPrefix() {
  const refusal = /return std::unexpected\("([^"]*)" \+ channel\);/.exec(bridgeSource());
  if (!refusal) throw new Error("unknown-channel refusal not found in bridge.cpp");
  return refusal[1];
}
