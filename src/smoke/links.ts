// The preview's note links, read the way the driver checks them: by their point-and-click targets.
import { linkHref } from "../../common/web/preview";

/** The note links of the preview's pages. */
export function noteLinks(root: ParentNode = document): Element[] {
  return [...root.querySelectorAll(".preview-page a.source")];
}

/** How many distinct targets of the preview's note links match `pattern`. */
export function linksTo(pattern: RegExp, root: ParentNode = document): number {
  const targets = new Set<string>();
  for (const link of noteLinks(root)) {
    const target = linkHref(link);
    pattern.lastIndex = 0;
    if (pattern.test(target)) targets.add(target);
  }
  return targets.size;
}

function escaped(text: string): RegExp["source"] {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

/**
 * Targets in the file named `name`: a slash, the name and a colon, then the line and the column
 * when given (a target reads "textedit://PATH:LINE:CHAR:COLUMN").
 */
export function targetsIn(name: string, line?: number, char?: number): RegExp {
  let source = escaped(`/${name}:`);
  if (line !== undefined) source += `${line}:`;
  if (line !== undefined && char !== undefined) source += `${char}:`;
  return new RegExp(source);
}
