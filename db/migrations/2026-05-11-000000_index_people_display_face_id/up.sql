CREATE INDEX idx_people_display_face_id ON people (display_face_id);
