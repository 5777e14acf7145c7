// Records shared by the screens: photos and faces as the front-end holds them, and the
// projects, volumes and people the page state keeps.

import type { Drive } from "./paths";

export interface FaceRecord {
  face_index: number;
  face_id: string;
  person_id: string;
  x_norm: number;
  y_norm: number;
  w_norm: number;
  h_norm: number;
  bbox_norm: [number, number, number, number];
  left_eye_x: number;
  left_eye_y: number;
  right_eye_x: number;
  right_eye_y: number;
  face_crop_url: string;
  focus_sharpness: number;
  face_sharpness: number;
  user_facing_focus_score: number;
  eye_icon: string;
  eye_icon_color: string;
  status_color: "green" | "yellow" | "red";
  eye_status: "open" | "squint" | "closed" | "not_in_view";
  ear_score: number;
  ear_left: number;
  ear_right: number;
  is_blink: boolean;
  is_kissing: boolean;
  is_wedding_exempt: boolean;
  exempt_reason: string | null;
  is_main_bride: boolean;
  person_label: string;
  smile_score: number;
  kiss_score: number;
  expression: "big_smile" | "smile" | "neutral" | null;
  looking_down: boolean | null;
  main_weight: number;
  assessment_rating: string;
}

/** A photo as the cull screens see it; the desktop photo list and the engine client share the names. */
export interface Photo {
  id: string;
  file_name: string;
  stem?: string;
  file_path?: string;
  ext?: string;
  is_raw?: boolean;
  width?: number;
  height?: number;
  rotation?: number;
  camera_make?: string;
  camera_model?: string;
  lens_model?: string;
  iso?: number;
  aperture?: number;
  shutter_speed?: string;
  focal_length_mm?: number;
  capture_timestamp_ms?: number;
  capture_time_ms?: number;
  af_point_x?: number;
  af_point_y?: number;
  stars?: number;
  pick_flag?: number;
  color_label?: string;
  quick_bin?: number;
  rating_source?: string;
  raw_scene_id?: string | number | null;
  distill_result?: string;
  distill_rank?: number | null;
  focus_score?: number | null;
  burst_group_id?: number;
  is_burst_hero?: boolean;
  green_sharpness?: number;
  overall_cull_score?: number;
  ear_min?: number;
  is_blink?: boolean;
  faces?: Partial<FaceRecord>[];
  engine_project_id?: string;
  engine_asset_id?: string;
  engine_thumb_url?: string;
  engine_preview_url?: string;
  visual_descriptor?: unknown;
  prev_visual_sim?: number | null;
  window_visual_sims?: Record<string, number> | null;
  focus_issue?: string;
  exposure_status?: string;
  ai_suggestion?: { tier?: string } | null;
  sample_url?: string;
  _scene_member_count?: number;
  _base_scene_group?: number;
  _orig_base_scene?: number;
  _base_is_burst_hero?: boolean;
  /** The folder's analysis has looked at this photo (its faces, when it has none, are known to be none). */
  _analysed?: boolean;
  _base_distill_rank?: number | null;
  [extra: string]: unknown;
}

/** Pair similarities keyed by two asset ids joined by a colon. */
export type PairMap = Record<string, number>;

/** A photo list with the list-level properties the engine client attaches. */
export type PhotoList = Photo[] & { engineProjectId?: string; _pairSimilarities?: PairMap | null };

export interface DashboardProject {
  id: string;
  local_id: string | null;
  engine_id: string | null;
  name: string;
  client_name: string;
  shoot_type: string;
  root_folder: string;
  created_at: string;
  updated_at: string;
  created_at_iso?: string;
  last_accessed_iso?: string;
  photo_count: number;
  picked_count: number;
  cover_url: string;
  cover_urls: string[];
  cover_photos?: string[];
  cover_photo_path?: string;
  extra_folders: string[];
  archived: boolean;
  folder_exists?: boolean;
  available?: boolean;
  status?: number;
  [extra: string]: unknown;
}

export interface Volume extends Drive {
  used_gb?: number;
  total_gb?: number;
}

export interface ProjectPerson {
  id: string;
  name: string;
  photoCount: number;
  assetIds: Set<string>;
  faceUrls: string[];
}
