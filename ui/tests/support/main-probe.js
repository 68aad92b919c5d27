// Built into the main page of the tests' own page builds only: hands the test some of the
// page's own operations (the same module instances the page runs on).
import { authHeaders, currentUser, requireSignedIn } from "../../src/main/account.js";
import { openSessionDetails } from "../../src/pages/main.js";
import { openRenameSessionModal } from "../../src/main/session-actions.js";

window.__kestanProbe = { authHeaders, currentUser, requireSignedIn, openSessionDetails, openRenameSessionModal };
