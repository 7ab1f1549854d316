-- The pauses of the reminder job that every instance honours: after the
-- platform's errcode 45009 (the account's daily quota used up) no instance
-- sends until the next full hour. One row per reason, replaced by the next
-- pause; times are the database's.

CREATE TABLE IF NOT EXISTS `job_pause` (
  `reason`       VARCHAR(32)  NOT NULL COMMENT 'quota: the platform''s daily quota is used up (errcode 45009)',
  `paused_until` DATETIME(3)  NOT NULL COMMENT 'no run of any instance sends before this time',
  `paused_by`    VARCHAR(120) NOT NULL COMMENT 'the instance id of the run that met it',
  `paused_at`    DATETIME(3)  NOT NULL,
  PRIMARY KEY (`reason`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
