// The source editor of a user node: CodeMirror with TOML highlighting for a
// rule document and JavaScript for a script, line numbers, and the problems
// of the last check marked at their lines. A script is also read by the
// JavaScript parser as it is typed, so a syntax error shows at its line
// before anything is sent.

import { useEffect, useRef } from 'react';
import { defaultKeymap, history, historyKeymap, indentWithTab } from '@codemirror/commands';
import { javascript } from '@codemirror/lang-javascript';
import { bracketMatching, defaultHighlightStyle, indentOnInput, StreamLanguage, syntaxHighlighting, syntaxTree } from '@codemirror/language';
import { toml } from '@codemirror/legacy-modes/mode/toml';
import { forceLinting, linter, lintGutter, type Diagnostic } from '@codemirror/lint';
import { Compartment, EditorState, StateEffect, type Extension } from '@codemirror/state';
import { EditorView, highlightActiveLine, keymap, lineNumbers } from '@codemirror/view';
import { styleNonce } from '../../lib/styleNonce';
import type { LineProblem, NodeKind } from './nodeRules';

const tomlLanguage = StreamLanguage.define(toml);
// A check's problems arrived: the linter runs again, though the text did not
// change (its last run may have been before the answer).
const problemsChanged = StateEffect.define<null>();

// The diagnostics: the last check's problems at their lines, and for a
// script the syntax errors the JavaScript parser finds.
function problemLinter(kind: NodeKind, syntaxMessage: string, problems: { current: LineProblem[] }) {
  return linter(
    (view) => {
      const doc = view.state.doc;
      const found: Diagnostic[] = problems.current.map((p) => {
        const line = doc.line(Math.min(Math.max(1, p.line), doc.lines));
        return { from: line.from, to: Math.max(line.to, line.from), severity: 'error', message: p.message };
      });
      if (kind === 'script') {
        syntaxTree(view.state).iterate({
          enter: (node) => {
            if (node.type.isError && found.length < 20) {
              const from = node.from === node.to && node.from > 0 ? node.from - 1 : node.from;
              found.push({ from, to: Math.min(Math.max(node.to, from + 1), doc.length), severity: 'error', message: syntaxMessage });
            }
          },
        });
      }
      return found;
    },
    { delay: 300, needsRefresh: (update) => update.transactions.some((tr) => tr.effects.some((e) => e.is(problemsChanged))) },
  );
}

function languageOf(kind: NodeKind, syntaxMessage: string, problems: { current: LineProblem[] }): Extension {
  return [kind === 'dsl' ? tomlLanguage : javascript(), problemLinter(kind, syntaxMessage, problems)];
}

export interface CodeEditorProps {
  kind: NodeKind;
  value: string;
  problems: LineProblem[];
  syntaxMessage: string;
  label: string;
  onChange(value: string): void;
}

export function CodeEditor({ kind, value, problems, syntaxMessage, label, onChange }: CodeEditorProps) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const language = useRef(new Compartment());
  const shownProblems = useRef(problems);
  const changed = useRef(onChange);
  changed.current = onChange;

  useEffect(() => {
    const editor = new EditorView({
      parent: host.current!,
      state: EditorState.create({
        doc: value,
        extensions: [
          // The editor writes its look into style elements of its own.
          EditorView.cspNonce.of(styleNonce() ?? ''),
          lineNumbers(),
          lintGutter(),
          history(),
          indentOnInput(),
          bracketMatching(),
          highlightActiveLine(),
          syntaxHighlighting(defaultHighlightStyle, { fallback: true }),
          keymap.of([...defaultKeymap, ...historyKeymap, indentWithTab]),
          language.current.of(languageOf(kind, syntaxMessage, shownProblems)),
          EditorView.contentAttributes.of({ 'aria-label': label }),
          EditorView.updateListener.of((update) => {
            if (update.docChanged) changed.current(update.state.doc.toString());
          }),
        ],
      }),
    });
    view.current = editor;
    return () => editor.destroy();
    // The editor is made once; the effects below follow the props.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    view.current?.dispatch({ effects: language.current.reconfigure(languageOf(kind, syntaxMessage, shownProblems)) });
  }, [kind, syntaxMessage]);

  // A new node or a loaded one replaces the text; typing does not come back here.
  useEffect(() => {
    const editor = view.current;
    if (editor && editor.state.doc.toString() !== value) {
      editor.dispatch({ changes: { from: 0, to: editor.state.doc.length, insert: value } });
    }
  }, [value]);

  useEffect(() => {
    shownProblems.current = problems;
    const editor = view.current;
    if (!editor) return;
    editor.dispatch({ effects: problemsChanged.of(null) });
    forceLinting(editor);
  }, [problems]);

  return <div ref={host} className="node-editor__code" data-testid="code-editor" data-language={kind === 'dsl' ? 'toml' : 'javascript'} />;
}
