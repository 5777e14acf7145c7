// Reading JSON that comes from outside the page (the engine, the desktop's commands): an object
// is seen as a set of fields of unknown type, and each field is checked where it is used.

/** A JSON object's fields, each of a type its reader checks. */
export type JsonFields = { readonly [key: string]: unknown };

/** The value as an object's fields, or null when it is not an object. */
export function jsonFields(value: unknown): JsonFields | null {
  return typeof value === "object" && value !== null ? (value as JsonFields) : null;
}

/** The value's fields, or no fields at all when it is not an object. */
export function fieldsOf(value: unknown): JsonFields {
  return jsonFields(value) ?? {};
}

/** The value as a list, or an empty list when it is not one. */
export function listOfValues(value: unknown): unknown[] {
  return Array.isArray(value) ? (value as unknown[]) : [];
}
