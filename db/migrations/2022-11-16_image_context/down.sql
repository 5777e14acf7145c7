ALTER TABLE faces DROP COLUMN assessment_rating;
ALTER TABLE faces DROP COLUMN eye_icon_color;
ALTER TABLE faces DROP COLUMN eye_icon;
ALTER TABLE faces DROP COLUMN description;
ALTER TABLE faces DROP COLUMN context;
