// The channel names of the shell's own dispatch table, read from its C++ source, so the page
// fakes and checks follow the table the program really has.
import { readFileSync } from "node:fs";

const BRIDGE = new URL("../../../src/shell/bridge.cpp", import.meta.url);
const bridgeSource = () => readFileSync(BRIDGE, "utf8");

// The rows of `kChannels = {{ ... }};`, each beginning {"name", ...
export function nativeChannels() {
  const source = bridgeSource();
  const table = /kChannels\s*=\s*\{\{([\s\S]*?)\n\}\};/.exec(source);
  if (!table) throw new Error("channel table not found in bridge.cpp");
  const names = [...table[1].matchAll(/^\s*\{"([^"]+)",/gm)].map((m) => m[1]);
  const declared = /std::array<ChannelRow,\s*(\d+)>\s*kChannels/.exec(source);
  if (!declared || Number(declared[1]) !== names.length) {
    throw new Error(`bridge.cpp declares ${declared?.[1]} channels, ${names.length} rows read`);
  }
  return names;
}

// The start of the plain text the shell rejects a name with that is not on the table; the
// name follows it.
export function unsupportedChannelPrefix() {
  const refusal = /return std::unexpected\("([^"]*)" \+ channel\);/.exec(bridgeSource());
  if (!refusal) throw new Error("unknown-channel refusal not found in bridge.cpp");
  return refusal[1];
}
