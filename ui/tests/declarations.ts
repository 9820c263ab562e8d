// Holds the page's IPC declarations and the in-memory back end to the command table's own
// description (src/ipc/commands.json, written by the back end's table test), read with the
// TypeScript compiler so that layout and comments do not matter.
import ts from "typescript";

export interface Described {
  name: string;
  arguments: { key: string; type: string; names: string[] }[];
  reply: string;
}

interface Declared {
  keys: string[];
  types: string[];
  reply: string;
}

function parse(source: string): ts.SourceFile {
  return ts.createSourceFile("source.ts", source, ts.ScriptTarget.Latest, true);
}

function visit(node: ts.Node, each: (node: ts.Node) => void): void {
  each(node);
  node.forEachChild((child) => visit(child, each));
}

// The members of `api` that call a command: `(a: A, …) => call<R>("name", { key: a, … })`.
function declaredCommands(api: string): Map<string, Declared> {
  const out = new Map<string, Declared>();
  visit(parse(api), (node) => {
    if (!ts.isVariableDeclaration(node) || node.name.getText() !== "api") return;
    if (!node.initializer || !ts.isObjectLiteralExpression(node.initializer)) return;
    for (const member of node.initializer.properties) {
      if (!ts.isPropertyAssignment(member) || !ts.isArrowFunction(member.initializer)) continue;
      const arrow = member.initializer;
      const call = arrow.body;
      if (!ts.isCallExpression(call) || call.expression.getText() !== "call") continue;
      const [name, args] = call.arguments;
      if (!name || !ts.isStringLiteral(name)) continue;
      const parameters = new Map(arrow.parameters.map((p) => [p.name.getText(), p.type?.getText() ?? "unknown"]));
      const keys: string[] = [];
      const types: string[] = [];
      if (args && ts.isObjectLiteralExpression(args)) {
        for (const property of args.properties) {
          const key = property.name?.getText() ?? "";
          const given = ts.isPropertyAssignment(property) ? property.initializer.getText() : key;
          keys.push(key);
          types.push(parameters.get(given) ?? "unknown");
        }
      }
      out.set(name.text, { keys, types, reply: call.typeArguments?.[0]?.getText() ?? "unknown" });
    }
  });
  return out;
}

// The names types.ts exports.
function exportedTypes(types: string): Set<string> {
  const out = new Set<string>();
  for (const statement of parse(types).statements) {
    const exported = ts.canHaveModifiers(statement) && ts.getModifiers(statement)?.some((m) => m.kind === ts.SyntaxKind.ExportKeyword);
    if (exported && (ts.isInterfaceDeclaration(statement) || ts.isTypeAliasDeclaration(statement))) out.add(statement.name.text);
  }
  return out;
}

// Each type of types.ts that is a union of strings, by name, with its members in order.
function stringUnions(types: string): Map<string, string[]> {
  const out = new Map<string, string[]>();
  for (const statement of parse(types).statements) {
    if (!ts.isTypeAliasDeclaration(statement)) continue;
    const members = ts.isUnionTypeNode(statement.type) ? statement.type.types : [statement.type];
    const names = members.map((m) => (ts.isLiteralTypeNode(m) && ts.isStringLiteral(m.literal) ? m.literal.text : null));
    if (names.every((n) => n !== null)) out.set(statement.name.text, names as string[]);
  }
  return out;
}

// Each interface of types.ts by name, with the members it inherits first, as the back end
// writes a record's base before its own keys.
function interfaceKeys(types: string): Map<string, string[]> {
  const declared = new Map<string, ts.InterfaceDeclaration>();
  for (const statement of parse(types).statements) {
    if (ts.isInterfaceDeclaration(statement)) declared.set(statement.name.text, statement);
  }
  const keys = (name: string): string[] => {
    const node = declared.get(name);
    if (!node) return [];
    const inherited = (node.heritageClauses ?? []).flatMap((c) => c.types.flatMap((t) => keys(t.expression.getText())));
    return [...inherited, ...node.members.map((m) => m.name?.getText() ?? "")];
  };
  return new Map([...declared.keys()].map((name) => [name, keys(name)]));
}

// Where the interfaces of types.ts differ from the keys the back end's replies carry.
export function recordDifferences(records: Record<string, string[]>, types: string): string[] {
  const declared = interfaceKeys(types);
  const out: string[] = [];
  for (const [name, keys] of Object.entries(records)) {
    const page = declared.get(name);
    if (!page) out.push(`${name}: types.ts declares no such interface`);
    else if (page.join(",") !== keys.join(",")) out.push(`${name}: types.ts has [${page}], the reply carries [${keys}]`);
  }
  return out;
}

// The commands whose `case` the in-memory back end's `run` holds.
function runCases(backend: string): Set<string> {
  const out = new Set<string>();
  visit(parse(backend), (node) => {
    if (!ts.isMethodDeclaration(node) || node.name.getText() !== "run") return;
    visit(node, (inner) => {
      if (ts.isCaseClause(inner) && ts.isStringLiteral(inner.expression)) out.add(inner.expression.text);
    });
  });
  return out;
}

// Every way the sources differ from the table, one line each; empty when they agree.
export function differences(table: Described[], sources: { api: string; types: string; backend: string }): string[] {
  const out: string[] = [];
  const declared = declaredCommands(sources.api);
  const exported = exportedTypes(sources.types);
  const unions = stringUnions(sources.types);
  const runs = runCases(sources.backend);
  for (const command of table) {
    const name = command.name;
    if (!runs.has(name)) out.push(`${name}: the in-memory back end does not run it`);
    const page = declared.get(name);
    if (!page) {
      out.push(`${name}: api.ts does not call it`);
      continue;
    }
    const keys = command.arguments.map((a) => a.key);
    if (page.keys.join(",") !== keys.join(",")) out.push(`${name}: api.ts sends keys [${page.keys}], the command reads [${keys}]`);
    command.arguments.forEach((argument, i) => {
      if (page.keys[i] === argument.key && page.types[i] !== argument.type) {
        out.push(`${name}.${argument.key}: api.ts declares ${page.types[i]}, the command reads ${argument.type}`);
      }
      // A value read by name is declared as the union of exactly those names, in their order.
      const members = unions.get(argument.type);
      if (argument.names.length > 0 && exported.has(argument.type) && members?.join(",") !== argument.names.join(",")) {
        out.push(`${name}.${argument.key}: types.ts has ${argument.type} [${members ?? "no names"}], the command reads [${argument.names}]`);
      }
    });
    if (page.reply !== command.reply) out.push(`${name}: api.ts expects ${page.reply}, the command replies ${command.reply}`);
    const named = [command.reply, ...command.arguments.map((a) => a.type)].join(" ").match(/\b[A-Z]\w*/g) ?? [];
    for (const type of named) if (!exported.has(type)) out.push(`${name}: types.ts exports no ${type}`);
  }
  const names = new Set(table.map((c) => c.name));
  for (const name of declared.keys()) if (!names.has(name)) out.push(`${name}: api.ts calls a command the table lacks`);
  return out;
}
