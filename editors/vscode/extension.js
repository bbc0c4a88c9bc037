// The quarn extension: starts `quarn lsp` (the command named by the `quarn.path` setting) and
// connects it to the editor for every quarn document. Highlighting comes from the grammar alone.
"use strict";

const vscode = require("vscode");
const { LanguageClient } = require("vscode-languageclient/node");

let client;

function activate(context) {
  const command = vscode.workspace.getConfiguration("quarn").get("path") || "quarn";
  // Started directly, not through a shell: the setting names a program, never a command line.
  const server = { command, args: ["lsp"] };
  client = new LanguageClient(
    "quarn",
    "quarn",
    { run: server, debug: server },
    { documentSelector: [{ language: "quarn" }] }
  );
  context.subscriptions.push(client);
  return client.start();
}

function deactivate() {
  return client ? client.stop() : undefined;
}

module.exports = { activate, deactivate };
