// The vendor cloud as its own program, for browser tests that drive the real
// back end from outside (the C++ tests script the FakeCloud class in
// fake_cloud.hpp inside their own process instead). It keeps accounts, codes
// and sessions in memory and answers the account, profile, referral, Google,
// WeChat, phone, bug report, support and managed-model paths the back end
// calls, in the same wire formats. Usage: node fake_cloud_server.mjs; the
// first stdout line is "listening <port>"; the program runs until killed.
//
// Test-only paths under "/__":
//   POST /__accounts {email, password, displayName?, verified?}  seeds an account
//   GET  /__outbox        the e-mails and SMS "sent": [{to, kind, code}]
//   GET  /__requests      every request so far: [{method, path, query, headers, body}]
//   GET  /__google/consent?session=..[&deny=1]   Google's consent: redirects to the
//                         desktop's loopback redirect URI with a code and the state
//   GET  /__wechat/qr?session=..     the page the desktop opens (a QR stand-in)
//   GET  /__wechat/scan?session=..   confirms that session, as a phone scan would
// Every other request is recorded too; unknown paths answer 404.
import { createHash, randomUUID } from "node:crypto";
import { createServer } from "node:http";

const accounts = new Map(); // key: e-mail, or "phone:" + number, or "wechat:" + id
const tokens = new Map(); // access or refresh token -> account key
const outbox = [];
const requests = [];
const challenges = new Map(); // phone challenge token -> {phone, code}
const googleSessions = new Map(); // session -> {redirectUri, challenge, state, code}
const wechatSessions = new Map(); // session -> {pollToken, confirmed}
const reports = [];
let port = 0;
let serial = 0;

const base = () => `http://127.0.0.1:${port}`;
const now = () => Math.floor(Date.now() / 1000);
const code6 = () => String(100000 + Math.floor(Math.random() * 900000));
const b64url = (data) => Buffer.from(data).toString("base64url");
const jwt = (payload) => `${b64url(JSON.stringify({ alg: "none", typ: "JWT" }))}.${b64url(JSON.stringify(payload))}.sig`;

function account(key, fields) {
  if (!accounts.has(key)) {
    accounts.set(key, {
      id: `user-${++serial}`,
      email: "",
      password: "",
      verified: true,
      displayName: null,
      confirmedAt: null,
      updatedAt: null,
      suggestion: null,
      ...fields,
    });
  }
  return accounts.get(key);
}

function userOf(a) {
  return {
    id: a.id,
    email: a.email,
    display_name: a.displayName,
    display_name_confirmed_at: a.confirmedAt,
    display_name_suggestion: a.suggestion,
  };
}

function profileOf(a) {
  const complete = Boolean(a.displayName && a.confirmedAt);
  return {
    id: a.id,
    email: a.email,
    display_name: a.displayName,
    display_name_confirmed_at: a.confirmedAt,
    display_name_updated_at: a.updatedAt,
    profile_status: complete ? "complete" : "needs_display_name",
  };
}

// A sign-in answer: fresh tokens nested under "tokens", and the user.
function signIn(key) {
  const a = accounts.get(key);
  const access = jwt({ sub: a.id, exp: now() + 3600, jti: randomUUID() });
  const refresh = `refresh-${randomUUID()}`;
  tokens.set(access, key);
  tokens.set(refresh, key);
  return { tokens: { access_token: access, refresh_token: refresh }, user: userOf(a) };
}

function bearer(req) {
  const header = req.headers.authorization ?? "";
  return header.startsWith("Bearer ") ? tokens.get(header.slice(7)) : undefined;
}

function send(res, status, body, headers = {}) {
  const text = typeof body === "string" ? body : JSON.stringify(body);
  res.writeHead(status, { "Content-Type": typeof body === "string" ? "text/html; charset=utf-8" : "application/json", ...headers });
  res.end(text);
}

const receipt = (id) => ({ id, status: "received", accepted_at: new Date().toISOString() });

// The managed model proxy: one streamed or plain completion.
function completion(res, body) {
  const text = "你好，我是 Orvane 托管模型。";
  const created = now();
  if (!body?.stream) {
    send(res, 200, {
      id: "chatcmpl-managed",
      object: "chat.completion",
      created,
      model: body?.model ?? "managed",
      choices: [{ index: 0, message: { role: "assistant", content: text }, finish_reason: "stop" }],
      usage: { prompt_tokens: 5, completion_tokens: 7, total_tokens: 12 },
    });
    return;
  }
  res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
  const chunk = (delta, finish = null) =>
    `data: ${JSON.stringify({ id: "chatcmpl-managed", object: "chat.completion.chunk", created, model: body.model ?? "managed", choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;
  res.write(chunk({ role: "assistant", content: "" }));
  res.write(chunk({ content: text }));
  res.write(chunk({}, "stop"));
  res.write(
    `data: ${JSON.stringify({ id: "chatcmpl-managed", object: "chat.completion.chunk", created, model: body.model ?? "managed", choices: [], usage: { prompt_tokens: 5, completion_tokens: 7, total_tokens: 12 } })}\n\n`,
  );
  res.end("data: [DONE]\n\n");
}

const routes = {
  "POST /__accounts": (body) => {
    const a = account(body.email, { email: body.email, password: body.password, verified: body.verified !== false });
    if (body.displayName) {
      a.displayName = body.displayName;
      a.confirmedAt = new Date().toISOString();
    }
    return [200, userOf(a)];
  },
  "GET /__outbox": () => [200, outbox],
  "GET /__requests": () => [200, requests.slice(0, -1)],

  "POST /auth/login": (body) => {
    const a = accounts.get(body.email);
    if (!a || a.password !== body.password) return [401, { detail: "invalid_credentials" }];
    if (!a.verified) return [403, { detail: "email_not_verified" }];
    return [200, signIn(body.email)];
  },
  "POST /auth/register": (body) => {
    if (body.otp_code !== undefined) {
      const c = challenges.get(body.challenge_token);
      if (!c || c.code !== body.otp_code || c.phone !== body.phone) return [401, { detail: "invalid_code" }];
      if (accounts.has(body.email)) return [409, { detail: "email_already_registered" }];
      account(body.email, { email: body.email, password: body.password });
      return [200, signIn(body.email)];
    }
    // A new address is registered unverified; an account's own password sends a
    // fresh code (the e-mail code sign-in); another password is refused.
    const existing = accounts.get(body.email);
    if (existing && existing.password !== body.password) return [409, { detail: "email_already_registered" }];
    account(body.email, { email: body.email, password: body.password, verified: false });
    outbox.push({ to: body.email, kind: "verification", code: code6() });
    return [200, { detail: "verification_email_sent" }];
  },
  "POST /auth/web/verify-code": (body) => {
    const mail = outbox.findLast((m) => m.to === body.email && m.kind === "verification");
    const a = accounts.get(body.email);
    if (!a || !mail || mail.code !== body.code) return [400, { detail: "invalid_code" }];
    a.verified = true;
    return [200, { ok: true, return_to: body.return_to }];
  },
  "POST /auth/password/reset/request": (body) => {
    if (accounts.has(body.email)) outbox.push({ to: body.email, kind: "reset", code: code6() });
    return [200, { detail: "password_reset_email_sent" }];
  },
  "POST /auth/send-otp": (body) => phoneCode(body.phone, "otp"),
  "POST /auth/phone/send-code": (body) => phoneCode(body.phone, "sms"),
  "POST /auth/verify-otp": (body) => {
    const c = challenges.get(body.challenge_token);
    return [200, { ok: Boolean(c && c.code === body.otp_code && c.phone === body.phone) }];
  },
  "POST /auth/phone/login": (body) => {
    const c = challenges.get(body.challenge_token);
    if (!c || c.code !== body.code || c.phone !== body.phone) return [401, { detail: "invalid_code" }];
    challenges.delete(body.challenge_token);
    account(`phone:${body.phone}`, { suggestion: `用户${body.phone.slice(-4)}` });
    return [200, signIn(`phone:${body.phone}`)];
  },
  "POST /auth/refresh": (body) => {
    const key = tokens.get(body.refresh_token);
    return key ? [200, signIn(key)] : [401, { detail: "invalid_refresh_token" }];
  },
  "POST /auth/logout": () => [200, {}],

  "GET /auth/google/start": (_body, query) => {
    const session = randomUUID();
    const state = randomUUID();
    googleSessions.set(session, { redirectUri: query.get("redirect_uri"), challenge: query.get("code_challenge"), state, code: null });
    return [200, { authorization_url: `${base()}/__google/consent?session=${session}`, state }];
  },
  "GET /__google/consent": (_body, query, res) => {
    const s = googleSessions.get(query.get("session"));
    if (!s) return [404, { detail: "unknown_session" }];
    const target = new URL(s.redirectUri);
    if (query.get("deny")) target.searchParams.set("error", "access_denied");
    else target.searchParams.set("code", (s.code = `gc-${randomUUID()}`));
    target.searchParams.set("state", s.state);
    res.writeHead(302, { Location: target.toString() });
    res.end();
    return null;
  },
  "POST /auth/google/exchange": (body) => {
    const s = [...googleSessions.values()].find((x) => x.code && x.code === body.code);
    const verified = s && createHash("sha256").update(body.code_verifier ?? "").digest("base64url") === s.challenge;
    if (!s || !verified || s.state !== body.state || s.redirectUri !== body.redirect_uri || body.client !== "desktop")
      return [400, { detail: "invalid_grant" }];
    s.code = null;
    account("google:user", { email: "google.user@example.com", suggestion: "Google User" });
    return [200, signIn("google:user")];
  },

  "GET /auth/wechat/start": () => {
    const session = randomUUID();
    wechatSessions.set(session, { pollToken: `pt-${randomUUID()}`, confirmed: false });
    const s = wechatSessions.get(session);
    return [200, { authorization_url: `${base()}/__wechat/qr?session=${session}`, session, poll_token: s.pollToken }];
  },
  "GET /__wechat/qr": (_body, query) => [200, `<!doctype html><title>WeChat</title><p data-session="${query.get("session")}">扫码登录</p>`],
  "GET /__wechat/scan": (_body, query) => {
    const s = wechatSessions.get(query.get("session"));
    if (!s) return [404, { detail: "unknown_session" }];
    s.confirmed = true;
    return [200, { ok: true }];
  },
  "GET /auth/wechat/poll": (_body, query) => {
    const s = wechatSessions.get(query.get("session"));
    if (!s || s.pollToken !== query.get("poll_token")) return [410, { detail: "session_gone" }];
    if (!s.confirmed) return [200, { status: "pending" }];
    wechatSessions.delete(query.get("session"));
    account("wechat:user", { suggestion: "微信用户" });
    return [200, { status: "confirmed", ...signIn("wechat:user") }];
  },

  "GET /me": (_body, _query, _res, req) => {
    const key = bearer(req);
    return key ? [200, profileOf(accounts.get(key))] : [401, { detail: "unauthorized" }];
  },
  "PUT /me/profile": (body, _query, _res, req) => {
    const key = bearer(req);
    if (!key) return [401, { detail: "unauthorized" }];
    const a = accounts.get(key);
    a.displayName = body.display_name;
    a.confirmedAt = a.confirmedAt ?? new Date().toISOString();
    a.updatedAt = new Date().toISOString();
    return [200, profileOf(a)];
  },
  "GET /referrals/me": (_body, _query, _res, req) => {
    const key = bearer(req);
    if (!key) return [401, { detail: "unauthorized" }];
    const code = `ORV-${accounts.get(key).id.toUpperCase()}`;
    return [
      200,
      {
        code,
        link: `${base()}/invite/${code}`,
        status: "active",
        bound_referral: null,
        stats: { total_invites: 3, successful_invites: 2, pending_invites: 1, paid_invites: 0 },
      },
    ];
  },

  "GET /healthz": () => [200, { ok: true }],
  "GET /version": () => [200, { version: "fake-cloud" }],
  "POST /bug-reports": (body) => {
    const id = `br-${reports.length + 1}`;
    const at = new Date().toISOString();
    reports.unshift({ id, title: body.title ?? null, source: body.source, trigger_kind: body.trigger_kind, status: "received", created_at: at, updated_at: at, kind: "bug", body });
    return [201, receipt(id)];
  },
  "GET /bug-reports": (_body, query) => {
    const limit = Number(query.get("limit") ?? 50);
    const items = reports.filter((r) => r.kind === "bug").slice(0, limit).map(({ kind: _k, body: _b, ...item }) => item);
    return [200, { items }];
  },
  "POST /support/messages": (body) => {
    const id = `sm-${reports.length + 1}`;
    reports.unshift({ id, kind: "support", body });
    return [201, receipt(id)];
  },
  "POST /v1/chat/completions": (body, _query, res, req) => {
    if (!bearer(req)) return [401, { error: { message: "unauthorized" } }];
    completion(res, body);
    return null;
  },
};

function phoneCode(phone, kind) {
  const token = `ch-${randomUUID()}`;
  const code = code6();
  challenges.set(token, { phone, code });
  outbox.push({ to: phone, kind, code });
  return [200, { challenge_token: token, expires_in: 300 }];
}

const server = createServer((req, res) => {
  let raw = "";
  req.setEncoding("utf8");
  req.on("data", (chunk) => (raw += chunk));
  req.on("end", () => {
    const url = new URL(req.url, base());
    let body = null;
    try {
      body = raw ? JSON.parse(raw) : null;
    } catch {
      body = raw;
    }
    requests.push({ method: req.method, path: url.pathname, query: url.search, headers: req.headers, body });
    const route = routes[`${req.method} ${url.pathname}`];
    if (!route) {
      send(res, 404, { detail: "not_found" });
      return;
    }
    const answer = route(body ?? {}, url.searchParams, res, req);
    if (answer) send(res, answer[0], answer[1]);
  });
});

server.listen(0, "127.0.0.1", () => {
  port = server.address().port;
  process.stdout.write(`listening ${port}\n`);
});
