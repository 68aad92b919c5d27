// The fake sign-in service as a program of its own, for the end-to-end suite of the real
// program. Set up by the environment: FAKE_SIGN_IN_PORT, FAKE_SIGN_IN_KEY, FAKE_SIGN_IN_ORIGIN
// (the pages' origin), FAKE_SIGN_IN_EMAIL and FAKE_SIGN_IN_PASSWORD (its one user). It prints
// "ready" once it listens and serves until it is ended or its parent goes away.
import { startFakeSignIn } from "./fake-sign-in.js";

const env = process.env;
const fake = await startFakeSignIn({ key: env.FAKE_SIGN_IN_KEY, port: Number(env.FAKE_SIGN_IN_PORT) });
fake.allowedOrigin = env.FAKE_SIGN_IN_ORIGIN;
fake.addUser({ email: env.FAKE_SIGN_IN_EMAIL, password: env.FAKE_SIGN_IN_PASSWORD });
process.stdout.write("ready\n");
// Each request on stderr, so a failing sign-in shows what reached the service.
let logged = 0;
setInterval(() => {
  for (; logged < fake.requests.length; ++logged) {
    const r = fake.requests[logged];
    process.stderr.write(`${r.method} ${r.path} origin=${r.headers.origin ?? "-"}\n`);
  }
}, 100);
const parent = process.ppid;
setInterval(() => {
  if (process.ppid !== parent) fake.close().then(() => process.exit(0));
}, 500);
