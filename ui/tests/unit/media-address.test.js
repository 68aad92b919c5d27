import assert from "node:assert/strict";
import { describe, test } from "node:test";

// The start-up globals the shell injects, before the page modules read them.
globalThis.__KESTAN_PORT__ = 8123;
globalThis.__KESTAN_API_TOKEN__ = "tok en/+";
const { mediaPath, playbackAddress } = await import("../../src/main/media-rules.js");

describe("media addresses of stored session files", () => {
  const cases = [
    [
      "a Windows path under the data root",
      "C:\\Users\\Ann\\AppData\\Roaming\\com.tovix.kestan\\datas\\Sessions\\s1.m4a",
      "/media/Sessions/s1.m4a",
    ],
    [
      "a Linux path under the data root",
      "/home/ann/.local/share/com.tovix.kestan/datas/Sessions/Rec-1.m4a",
      "/media/Sessions/Rec-1.m4a",
    ],
    ["the folder name twice is dropped once more", "/x/datas/datas/recordings/a.wav", "/media/recordings/a.wav"],
    ["only the first data root counts", "/x/datas/Sessions/datas/a.wav", "/media/Sessions/datas/a.wav"],
    [
      "components are encoded one by one",
      "/x/datas/Sessions/会议 #1?.m4a",
      "/media/Sessions/%E4%BC%9A%E8%AE%AE%20%231%3F.m4a",
    ],
    ["outside the data root: the file name alone", "D:\\Music\\talk 1.m4a", "/media/talk%201.m4a"],
    ["a bare name", "clip.wav", "/media/clip.wav"],
    ["a folder named like the root but not between separators", "/x/mydatas/a.wav", "/media/a.wav"],
  ];
  for (const [what, stored, path] of cases) {
    test(what, () => assert.equal(mediaPath(stored), path));
  }

  test("playback adds a fresh t and the run's token on the API's own origin", () => {
    const address = new URL(playbackAddress("/x/datas/Sessions/a b.m4a", 1700000000123));
    assert.equal(address.origin, "http://127.0.0.1:8123");
    assert.equal(address.pathname, "/media/Sessions/a%20b.m4a");
    assert.equal(address.searchParams.get("t"), "1700000000123");
    assert.equal(address.searchParams.get("token"), "tok en/+");
  });
});
