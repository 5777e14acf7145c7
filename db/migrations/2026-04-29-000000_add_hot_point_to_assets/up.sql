ALTER TABLE assets ADD COLUMN hot_point_x REAL;
ALTER TABLE assets ADD COLUMN hot_point_y REAL;
ALTER TABLE assets ADD COLUMN hot_point_heat REAL;
