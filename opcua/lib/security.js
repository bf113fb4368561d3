"use strict";
// Who may connect and how. On loopback (the default) anonymous clients and
// security mode None are served; with --users, users log in with a name and
// password and anonymous clients are refused. Any other listening address
// needs --users and serves Sign and SignAndEncrypt channels only. The
// server's certificate is made on the first start in a directory of the
// user's own (--pki, default ~/.config/kelvo/opcua/pki, mode 0700); a client
// application's certificate is trusted once it lies in the directory's
// trusted/certs (one that was refused lies in rejected/), or at once with
// --accept-new-clients.
const crypto = require("crypto");
const fs = require("fs");
const os = require("os");
const path = require("path");

const LOOPBACK = /^(127\.\d{1,3}\.\d{1,3}\.\d{1,3}|::1|localhost)$/;

function isLoopback(host) {
  return LOOPBACK.test(host);
}

// A file or directory that only this user may reach: owned by this user,
// no permission bits for the group or others.
function checkPrivate(st, what) {
  if (typeof process.getuid === "function" && st.uid !== process.getuid()) {
    throw new Error(`${what} belongs to another user`);
  }
  if ((st.mode & 0o077) !== 0) {
    throw new Error(`${what} may be read by other users (chmod go= it)`);
  }
}

// The users file: {"users": {"NAME": {"password": "...", "write": true |
// false | ["GROUP", ...]}}}; "write" says what the user may write beyond
// what the server takes at all (false when not given).
function loadUsers(file) {
  let st;
  try {
    st = fs.lstatSync(file);
  } catch (e) {
    throw new Error(`${file}: ${e.code === "ENOENT" ? "no such file" : e.message}`);
  }
  if (!st.isFile()) throw new Error(`${file}: not a regular file`);
  checkPrivate(st, file);
  if (st.size > 1 << 20) throw new Error(`${file}: more than 1 MB`);
  let doc;
  try {
    doc = JSON.parse(fs.readFileSync(file, "utf8"));
  } catch (e) {
    throw new Error(`${file}: ${e.message}`);
  }
  const bad = (where, why) => new Error(`${file}: ${where}: ${why}`);
  if (!doc || typeof doc !== "object" || Array.isArray(doc)) throw bad("the document", "is not an object");
  for (const key of Object.keys(doc)) if (key !== "users") throw bad(key, "unknown key");
  const users = new Map();
  const list = doc.users;
  if (!list || typeof list !== "object" || Array.isArray(list)) throw bad("users", "is not an object of users");
  for (const [name, entry] of Object.entries(list)) {
    const at = `users[${JSON.stringify(name)}]`;
    if (!name) throw bad(at, "a user name is not empty");
    if (!entry || typeof entry !== "object" || Array.isArray(entry)) throw bad(at, "is not an object");
    for (const key of Object.keys(entry)) {
      if (key !== "password" && key !== "write") throw bad(at, `unknown key ${JSON.stringify(key)}`);
    }
    if (typeof entry.password !== "string" || entry.password.length === 0) throw bad(at, "needs a \"password\"");
    const write = entry.write === undefined ? false : entry.write;
    if (typeof write !== "boolean" &&
        !(Array.isArray(write) && write.every((g) => typeof g === "string"))) {
      throw bad(`${at}.write`, "is true, false or an array of group names");
    }
    users.set(name, { password: Buffer.from(entry.password, "utf8"), write });
  }
  if (users.size === 0) throw bad("users", "names no user");
  return users;
}

function checkPassword(users, name, password) {
  const user = users.get(name);
  const given = Buffer.from(password || "", "utf8");
  // Compared in constant time over the stored length.
  const stored = user ? user.password : Buffer.alloc(given.length || 1);
  const same = given.length === stored.length && crypto.timingSafeEqual(given, stored);
  return Boolean(user) && same;
}

// The PKI directory: made 0700 when missing, refused when others may reach it.
function preparePki(dir) {
  const chosen = dir || path.join(process.env.XDG_CONFIG_HOME || path.join(os.homedir(), ".config"),
                                  "kelvo", "opcua", "pki");
  fs.mkdirSync(chosen, { recursive: true, mode: 0o700 });
  const st = fs.lstatSync(chosen);
  if (!st.isDirectory()) throw new Error(`${chosen}: not a directory`);
  checkPrivate(st, chosen);
  return chosen;
}

module.exports = { isLoopback, loadUsers, checkPassword, preparePki };
