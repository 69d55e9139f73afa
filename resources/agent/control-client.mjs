// Client of the back end's private control socket: JSON lines over a unix
// socket, one request answered at a time per connection. Every request
// carries the capability token and protocol version 1. A failed request
// rejects with a ControlError whose `code` is the server's public code.
// Shared by the agent host and the one-shot helper scripts.
import { randomUUID } from "node:crypto";
import net from "node:net";

export const PROTOCOL_VERSION = 1;
const MAX_FRAME_BYTES = 2 * 1024 * 1024;

export class ControlError extends Error {
  constructor(method, code) {
    super(`control request ${method} failed: ${code}`);
    this.code = code;
  }
}

function socketPath(endpoint) {
  if (typeof endpoint !== "string" || !endpoint.startsWith("unix://")) {
    throw new Error("control endpoint must use unix://");
  }
  return endpoint.slice("unix://".length);
}

// One connection; requests on it are answered strictly in order.
export class ControlConnection {
  static open(endpoint, token) {
    return new Promise((resolve, reject) => {
      const socket = net.createConnection(socketPath(endpoint));
      socket.once("connect", () => {
        socket.off("error", reject);
        resolve(new ControlConnection(socket, token));
      });
      socket.once("error", reject);
    });
  }

  constructor(socket, token) {
    this.socket = socket;
    this.token = token;
    this.buffer = Buffer.alloc(0);
    this.waiting = [];
    this.closedError = null;
    socket.on("data", (chunk) => this.#receive(chunk));
    socket.on("error", (error) => this.#fail(error));
    socket.on("close", () => this.#fail(new Error("control connection closed")));
  }

  request(method, params) {
    if (this.closedError) return Promise.reject(this.closedError);
    const id = randomUUID();
    const line = JSON.stringify({ id, protocolVersion: PROTOCOL_VERSION, capabilityToken: this.token, method, params });
    return new Promise((resolve, reject) => {
      this.waiting.push({ method, resolve, reject });
      this.socket.write(`${line}\n`);
    });
  }

  close() {
    this.socket.end();
  }

  #receive(chunk) {
    this.buffer = Buffer.concat([this.buffer, chunk]);
    let newline;
    while ((newline = this.buffer.indexOf(10)) !== -1) {
      const line = this.buffer.subarray(0, newline).toString("utf8").replace(/\r$/, "");
      this.buffer = this.buffer.subarray(newline + 1);
      if (line.length === 0) continue;
      const pending = this.waiting.shift();
      if (!pending) continue;
      let response;
      try {
        response = JSON.parse(line);
      } catch (error) {
        pending.reject(error);
        continue;
      }
      if (response.ok === true) pending.resolve(response.result);
      else pending.reject(new ControlError(pending.method, String(response.error ?? "operation_failed")));
    }
    if (this.buffer.length > MAX_FRAME_BYTES) this.#fail(new Error("control response exceeds the frame limit"));
  }

  #fail(error) {
    if (!this.closedError) this.closedError = error;
    for (const pending of this.waiting.splice(0)) pending.reject(error);
    this.socket.destroy();
  }
}

// One request on a connection of its own.
export async function controlRequest(endpoint, token, method, params) {
  const connection = await ControlConnection.open(endpoint, token);
  try {
    return await connection.request(method, params);
  } finally {
    connection.close();
  }
}
