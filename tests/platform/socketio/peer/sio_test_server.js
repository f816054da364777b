// Socket.IO test peer for the client's integration tests.
//
//   node sio_test_server.js [--tls KEY CERT] [--ping-interval MS] [--ping-timeout MS]
//                           [--path PATH]
//
// Listens on 127.0.0.1 with a free port and prints "port <n>" first. Reports
// on stdout, one line each:
//   connected <sid> <transport>     a client joined the default namespace
//   event <name> <json> <transport> a client emitted <name>; <json> is the argument array
//   disconnected <reason>  a client left
// Commands on stdin, one per line:
//   emit <name> <json array>   emit <name> with these arguments to every client
//   kick                       Socket.IO disconnect of every client ("41")
//   drop                       close every client's transport abruptly
//   mute                       stop pinging (and stop expecting pongs)
// The event "echo" is answered with "echo" and the same arguments.
"use strict";
const fs = require("node:fs");
const path = require("node:path");
const readline = require("node:readline");
const { Server } = require(path.join(__dirname, "../../../../tools/zolmar_sim/node_modules/socket.io"));

const args = process.argv.slice(2);
const options = { pingInterval: 25000, pingTimeout: 20000, path: "/ws/socket.io" };
let tls = null;
for (let i = 0; i < args.length; i++) {
  switch (args[i]) {
    case "--tls": tls = { key: fs.readFileSync(args[++i]), cert: fs.readFileSync(args[++i]) }; break;
    case "--ping-interval": options.pingInterval = Number(args[++i]); break;
    case "--ping-timeout": options.pingTimeout = Number(args[++i]); break;
    case "--path": options.path = args[++i]; break;
    default: console.error(`unknown argument ${args[i]}`); process.exit(2);
  }
}

const http = tls ? require("node:https").createServer(tls) : require("node:http").createServer();
const io = new Server(http, { ...options, transports: ["polling", "websocket"] });

io.on("connection", (socket) => {
  console.log(`connected ${socket.id} ${socket.conn.transport.name}`);
  socket.onAny((name, ...eventArgs) => {
    console.log(`event ${name} ${JSON.stringify(eventArgs)} ${socket.conn.transport.name}`);
    if (name === "echo") socket.emit("echo", ...eventArgs);
  });
  socket.on("disconnect", (reason) => console.log(`disconnected ${reason}`));
});

readline.createInterface({ input: process.stdin }).on("line", (line) => {
  const [command, name, ...rest] = line.trim().split(" ");
  switch (command) {
    case "emit": io.emit(name, ...JSON.parse(rest.join(" ") || "[]")); break;
    case "kick": io.disconnectSockets(false); break;
    case "drop":
      for (const socket of io.of("/").sockets.values()) socket.conn.transport.socket?.terminate?.();
      break;
    case "mute":
      for (const socket of io.of("/").sockets.values()) {
        const conn = socket.conn;
        clearTimeout(conn.pingIntervalTimer);
        clearTimeout(conn.pingTimeoutTimer);
        // A pong still in flight would re-arm the interval timer through refresh().
        conn.pingIntervalTimer = null;
        conn.pingTimeoutTimer = null;
        conn.schedulePing = () => {};
        conn.resetPingTimeout = () => {};
      }
      break;
    default: console.error(`unknown command ${command}`);
  }
  console.log(`done ${command}`);
});

http.listen(0, "127.0.0.1", () => console.log(`port ${http.address().port}`));
