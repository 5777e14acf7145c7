// The engine's replies as the page reads them: each kind of resource with the attributes and
// relationships the page reads, in the JSON kinds the engine sends them. The interfaces type
// the page's reads; the shapes beside them say the same at run time, and the compiler holds
// each shape to its interface field for field. The front-end's reply test holds the shapes
// to the documents the engine's own tests save of these routes, so a field renamed or
// dropped on either side fails a test. A reply is still bytes from outside the page: every
// read keeps its own check of the value it finds.

/** The kinds of a JSON value. */
export type JsonKind = "string" | "number" | "boolean" | "null" | "array" | "object";

type KindOf<T> = T extends string
  ? "string"
  : T extends number
    ? "number"
    : T extends boolean
      ? "boolean"
      : T extends null
        ? "null"
        : T extends readonly unknown[]
          ? "array"
          : T extends object
            ? "object"
            : never;

/**
 * A field's shape: the kinds it may hold, or, for an object the page reads into, that
 * object's own shape.
 */
export type FieldShape<V> = [Exclude<V, null | undefined>] extends [readonly unknown[]]
  ? readonly KindOf<Exclude<V, undefined>>[]
  : [Exclude<V, null | undefined>] extends [string | number | boolean]
    ? readonly KindOf<Exclude<V, undefined>>[]
    : ObjectShape<Exclude<V, null | undefined>>;

/** An object's shape: every field of its interface, none besides. */
export type ObjectShape<T> = { readonly [K in keyof T]-?: FieldShape<T[K]> };

/** A kind of resource as the page reads it. */
export interface ResourceShape<A> {
  readonly type: string;
  readonly attributes: ObjectShape<A>;
  /** The relationships the page follows. */
  readonly relationships: readonly string[];
}

function resourceShape<A>(type: string, attributes: ObjectShape<A>, relationships: readonly string[] = []): ResourceShape<A> {
  return { type, attributes, relationships };
}

// ---------------------------------------------------------------- projects

/** A project: GET /projects, GET /projects/{id}, POST /projects. */
export interface ProjectAttributes {
  name?: string;
  path?: string;
  shoot_type?: string;
  asset_count?: number;
  created_at?: string;
  last_accessed?: string;
  available?: boolean;
  status?: number;
  /** Set while the disk holding the engine's library is full. */
  disk_full?: boolean;
}

export const PROJECT = resourceShape<ProjectAttributes>("project", {
  name: ["string"],
  path: ["string"],
  shoot_type: ["string"],
  asset_count: ["number"],
  created_at: ["string"],
  last_accessed: ["string"],
  available: ["boolean"],
  status: ["number"],
  disk_full: ["boolean"],
});

// ---------------------------------------------------------------- a project's listing

export interface HotPoint {
  x?: number;
  y?: number;
}

export interface SaliencySharpness {
  gradient_coherence?: number;
}

/** A photo of a project's listing, GET /projects/{id}/assets. */
export interface AssetAttributes {
  path?: string;
  file_types?: unknown[];
  rotation?: number;
  width?: number;
  height?: number;
  make?: string;
  model?: string;
  lens?: string;
  iso?: number;
  f_number?: number;
  aperture?: number;
  shutter_speed?: string | number;
  focal_length?: number;
  capture_time?: string;
  hot_point?: HotPoint;
  rating?: number;
  shipped?: boolean;
  /** The colour label, as the metadata route stores it. */
  color?: string;
  saliency_sharpness?: SaliencySharpness;
}

export const ASSET = resourceShape<AssetAttributes>("asset", {
  path: ["string"],
  file_types: ["array"],
  rotation: ["number"],
  width: ["number"],
  height: ["number"],
  make: ["string"],
  model: ["string"],
  lens: ["string"],
  iso: ["number"],
  f_number: ["number"],
  aperture: ["number"],
  shutter_speed: ["string", "number"],
  focal_length: ["number"],
  capture_time: ["string"],
  hot_point: { x: ["number"], y: ["number"] },
  rating: ["number"],
  shipped: ["boolean"],
  color: ["string"],
  saliency_sharpness: { gradient_coherence: ["number"] },
});

/** A photo's scene, included in the listing. */
export interface SceneAttributes {
  scene_id?: number | string;
  distill_result?: string;
  distill_rank?: number;
  focus_score?: number;
  relative_sharpness_score?: number;
  scene_ranking_score?: number;
}

export const SCENE = resourceShape<SceneAttributes>(
  "scene",
  {
    scene_id: ["number", "string"],
    distill_result: ["string"],
    distill_rank: ["number"],
    focus_score: ["number"],
    relative_sharpness_score: ["number"],
    scene_ranking_score: ["number"],
  },
  ["asset"],
);

/** A group of duplicates, included in the listing; the page keeps it whole, reading none of it. */
export type DuplicateGroupAttributes = Record<never, never>;

export const DUPLICATE_GROUP = resourceShape<DuplicateGroupAttributes>("duplicate_group", {});

/** The meta of a listing of what changed since a version. */
export interface ListingMeta {
  version?: string;
  complete?: boolean;
  removed?: unknown[];
  order?: unknown[];
  duplicate_groups?: boolean;
}

export const LISTING_META: ObjectShape<ListingMeta> = {
  version: ["string"],
  complete: ["boolean"],
  removed: ["array"],
  order: ["array"],
  duplicate_groups: ["boolean"],
};

// ---------------------------------------------------------------- faces and people

/** A face, included in a listing or listed by GET /assets/{id}/faces. */
export interface FaceAttributes {
  xmin?: number;
  ymin?: number;
  xmax?: number;
  ymax?: number;
  background?: boolean;
  eye_icon?: string | null;
  eye_icon_color?: string | null;
  assessment_rating?: string | null;
}

export const FACE = resourceShape<FaceAttributes>(
  "face",
  {
    xmin: ["number"],
    ymin: ["number"],
    xmax: ["number"],
    ymax: ["number"],
    background: ["boolean"],
    eye_icon: ["string", "null"],
    eye_icon_color: ["string", "null"],
    assessment_rating: ["string", "null"],
  },
  ["asset", "person"],
);

export interface EyeAssessmentAttributes {
  closed_eye?: number;
  mid_blink?: number;
  partially_open_eye?: number;
  barely_open?: number;
  not_in_view?: number;
}

export const EYE_ASSESSMENT = resourceShape<EyeAssessmentAttributes>(
  "eye_assessment",
  { closed_eye: ["number"], mid_blink: ["number"], partially_open_eye: ["number"], barely_open: ["number"], not_in_view: ["number"] },
  ["face"],
);

export interface FocusAssessmentAttributes {
  score?: number | null;
  user_facing_score?: number | null;
}

export const FOCUS_ASSESSMENT = resourceShape<FocusAssessmentAttributes>(
  "focus_assessment",
  { score: ["number", "null"], user_facing_score: ["number", "null"] },
  ["face"],
);

export interface MouthAssessmentAttributes {
  obscured_by_something?: number;
  open_smile?: number;
  open_wide_smile?: number;
  open_smile_with_tongue?: number;
  open_wide_smile_with_tongue?: number;
  closed_smile?: number;
  neutral_closed?: number;
  neutral_open?: number;
  open_not_smiling?: number;
  mouth_angled_down?: number;
  tongue_out?: number;
  pursed_lips?: number;
  kissing?: number;
  one_kissing?: number;
  almost_kissing?: number;
}

export const MOUTH_ASSESSMENT = resourceShape<MouthAssessmentAttributes>(
  "mouth_assessment",
  {
    obscured_by_something: ["number"],
    open_smile: ["number"],
    open_wide_smile: ["number"],
    open_smile_with_tongue: ["number"],
    open_wide_smile_with_tongue: ["number"],
    closed_smile: ["number"],
    neutral_closed: ["number"],
    neutral_open: ["number"],
    open_not_smiling: ["number"],
    mouth_angled_down: ["number"],
    tongue_out: ["number"],
    pursed_lips: ["number"],
    kissing: ["number"],
    one_kissing: ["number"],
    almost_kissing: ["number"],
  },
  ["face"],
);

export interface LookingDownAssessmentAttributes {
  /** 1 when the face looks down, else 0. */
  looking_down?: number;
}

export const LOOKING_DOWN_ASSESSMENT = resourceShape<LookingDownAssessmentAttributes>(
  "looking_down_assessment",
  { looking_down: ["number"] },
  ["face"],
);

export interface MainSubjectAssessmentAttributes {
  main?: number;
}

export const MAIN_SUBJECT_ASSESSMENT = resourceShape<MainSubjectAssessmentAttributes>(
  "main_subject_assessment",
  { main: ["number"] },
  ["face"],
);

/** A person of a project, GET /projects/{id}/people. */
export interface PersonAttributes {
  name?: string | null;
  display_face_id?: string | null;
}

export const PERSON = resourceShape<PersonAttributes>("person", {
  name: ["string", "null"],
  display_face_id: ["string", "null"],
});

// ---------------------------------------------------------------- capabilities

export interface CapabilityReason {
  missing?: unknown[];
}

/** One capability of GET /capabilities. */
export interface CapabilityAttributes {
  available?: boolean;
  reasons?: unknown[];
}

export const CAPABILITY = resourceShape<CapabilityAttributes>("capability", {
  available: ["boolean"],
  reasons: ["array"],
});

// ---------------------------------------------------------------- documents

/** A resource of a reply; its attributes are read through the shape of its kind. */
export interface EngineResource {
  id?: string;
  type?: string;
  attributes?: unknown;
  relationships?: Record<string, { data?: { id?: string } | null } | undefined>;
}

/**
 * Attributes as the page reads those of `kind`: the object itself (no copy), or no
 * attributes when the value is not an object. Each field is still checked where it is read.
 */
export function readAttributes<A>(attributes: unknown, _kind: ResourceShape<A>): A {
  const fields = typeof attributes === "object" && attributes !== null && !Array.isArray(attributes) ? attributes : {};
  return fields as A;
}

/** The attributes of a resource of `kind`; none when the resource or its attributes are not objects. */
export function attributesOf<A>(resource: unknown, kind: ResourceShape<A>): A {
  const attributes = typeof resource === "object" && resource !== null ? (resource as EngineResource).attributes : undefined;
  return readAttributes(attributes, kind);
}

/** A shape as a test walks it: each field's kinds, or a nested object's shape. */
export interface RuntimeShape {
  readonly [field: string]: readonly JsonKind[] | RuntimeShape;
}

/** Every kind of resource the page reads. */
export const RESOURCE_SHAPES: readonly { type: string; attributes: RuntimeShape; relationships: readonly string[] }[] = [
  PROJECT,
  ASSET,
  SCENE,
  DUPLICATE_GROUP,
  FACE,
  EYE_ASSESSMENT,
  FOCUS_ASSESSMENT,
  MOUTH_ASSESSMENT,
  LOOKING_DOWN_ASSESSMENT,
  MAIN_SUBJECT_ASSESSMENT,
  PERSON,
  CAPABILITY,
];
