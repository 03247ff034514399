// Evaluates polkit rules files the way polkitd calls them: every rule added with polkit.addRule is
// asked in order until one returns a result. Reads a JSON list of cases on stdin
// ({"action": id, "details": {...}, "subject": {"user", "active", "local", "groups"}}) and prints the
// list of results ("yes", "no", "auth_admin", ... or null when no rule decided).
"use strict";
const fs = require("fs");
const vm = require("vm");

const rules = [];
const polkit = {
  Result: {
    NO: "no", YES: "yes", AUTH_SELF: "auth_self", AUTH_SELF_KEEP: "auth_self_keep",
    AUTH_ADMIN: "auth_admin", AUTH_ADMIN_KEEP: "auth_admin_keep", NOT_HANDLED: null,
  },
  addRule(rule) { rules.push(rule); },
  addAdminRule() {},
  log(text) { process.stderr.write(String(text) + "\n"); },
  spawn() { throw new Error("polkit.spawn is not offered here"); },
};
const context = vm.createContext({ polkit });
for (const file of process.argv.slice(2)) {
  vm.runInContext(fs.readFileSync(file, "utf8"), context, { filename: file });
}
const cases = JSON.parse(fs.readFileSync(0, "utf8"));
const results = cases.map((c) => {
  const details = c.details || {};
  const action = { id: c.action, lookup: (key) => details[key] };
  const s = c.subject || {};
  const groups = s.groups || [];
  const subject = {
    user: s.user || "nobody", pid: 1234, seat: "seat0", session: "c1",
    active: !!s.active, local: !!s.local, system_unit: "",
    isInGroup: (g) => groups.includes(g), isInNetGroup: () => false,
  };
  for (const rule of rules) {
    const result = rule(action, subject);
    if (result !== undefined && result !== null) return result;
  }
  return null;
});
process.stdout.write(JSON.stringify(results));
