ALTER TABLE faces ADD COLUMN context Integer NULLABLE;
ALTER TABLE faces ADD COLUMN description Integer NULLABLE;
ALTER TABLE faces ADD COLUMN eye_icon Integer NULLABLE;
ALTER TABLE faces ADD COLUMN eye_icon_color Integer NULLABLE;
ALTER TABLE faces ADD COLUMN assessment_rating Integer NULLABLE;
