// Built into the main page of the tests' own page builds only: hands the test the page's own
// account operations (the same module instances the page runs on).
import { authHeaders, currentUser, requireSignedIn } from "../../src/main/account.js";

window.__kestanProbe = { authHeaders, currentUser, requireSignedIn };
