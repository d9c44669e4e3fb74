// Markdown to sanitised HTML, with code blocks highlighted; HTML written inside the Markdown is
// shown as the text it is, never interpreted. Also Markdown to plain text, for snippets.
import DOMPurify from "dompurify";
import hljs from "highlight.js/lib/core";
import bash from "highlight.js/lib/languages/bash";
import cpp from "highlight.js/lib/languages/cpp";
import javascript from "highlight.js/lib/languages/javascript";
import json from "highlight.js/lib/languages/json";
import python from "highlight.js/lib/languages/python";
import sql from "highlight.js/lib/languages/sql";
import typescript from "highlight.js/lib/languages/typescript";
import xml from "highlight.js/lib/languages/xml";
import yaml from "highlight.js/lib/languages/yaml";
import { Marked } from "marked";

hljs.registerLanguage("bash", bash);
hljs.registerLanguage("cpp", cpp);
hljs.registerLanguage("javascript", javascript);
hljs.registerLanguage("json", json);
hljs.registerLanguage("python", python);
hljs.registerLanguage("sql", sql);
hljs.registerLanguage("typescript", typescript);
hljs.registerLanguage("xml", xml);
hljs.registerLanguage("yaml", yaml);

function escapeHtml(s: string): string {
  return s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");
}

const marked = new Marked({
  gfm: true,
  breaks: false,
  renderer: {
    code({ text, lang }) {
      const language = (lang || "").trim().split(/\s+/)[0] || "";
      let body: string;
      if (language && hljs.getLanguage(language)) {
        body = hljs.highlight(text, { language, ignoreIllegals: true }).value;
      } else {
        body = escapeHtml(text);
      }
      const cls = language ? ` class="hljs language-${escapeHtml(language)}"` : ` class="hljs"`;
      return `<pre><code${cls}>${body}</code></pre>\n`;
    },
    // A document's "<MIME>" or "<b/>" is text it holds (converted Markdown never means markup).
    html({ text }) {
      return escapeHtml(text);
    },
  },
});

const PLAIN_BLOCKS = "p, h1, h2, h3, h4, h5, h6, li, pre, blockquote, tr, dt, dd";

// The text a reader sees of a Markdown text, without its marks: links by their words, code
// without backticks, headings without "#" or "===" underlines, blocks on lines of their own; the
// "¶" of a heading's permalink is left out.
export function markdownToPlain(text: string): string {
  const html = marked.parse(text, { async: false });
  // An inert document: nothing in it runs or loads.
  const doc = new DOMParser().parseFromString(html, "text/html");
  doc.querySelectorAll("td, th").forEach((c) => c.append(" "));
  doc.querySelectorAll(PLAIN_BLOCKS).forEach((b) => b.append("\n"));
  doc.querySelectorAll("br").forEach((b) => b.replaceWith("\n"));
  return (doc.body.textContent ?? "")
    .replace(/\u00b6/g, "")
    .replace(/[ \t]+\n/g, "\n")
    .replace(/\n{2,}/g, "\n")
    .trim();
}

let hooked = false;

export function renderMarkdown(text: string): string {
  if (!hooked) {
    // Links open outside the app and carry no opener; links within the page stay in it.
    DOMPurify.addHook("afterSanitizeAttributes", (node) => {
      const href = node.tagName === "A" ? node.getAttribute("href") : null;
      if (href && !href.startsWith("#")) {
        node.setAttribute("target", "_blank");
        node.setAttribute("rel", "noopener noreferrer");
      }
    });
    hooked = true;
  }
  const html = marked.parse(text, { async: false });
  return DOMPurify.sanitize(html, { USE_PROFILES: { html: true }, FORBID_TAGS: ["style", "form", "input"] });
}
