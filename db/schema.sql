-- The service's four tables. The service reads and writes rows only: it
-- never creates, alters or drops a table, so this file is loaded by the
-- deployment (and by scripts/lib/mariadb.sh for tests and local runs).
-- Times are DATETIME(3): the service writes instants rounded to the
-- millisecond, in the zone named by the "loc" option of its dsn.

CREATE TABLE IF NOT EXISTS `message_type` (
  `id`            BIGINT       NOT NULL AUTO_INCREMENT,
  `service_id`    BIGINT       NOT NULL DEFAULT 0,
  `sys_name`      VARCHAR(64)  NOT NULL DEFAULT '',
  `pasture_id`    BIGINT       NOT NULL DEFAULT 0,
  `type_name`     VARCHAR(255) NOT NULL DEFAULT '',
  `remind_type`   BIGINT       NOT NULL DEFAULT 0 COMMENT '1 immediate, 2 delayed, 3 fixed-time',
  `date_type`     BIGINT       NOT NULL DEFAULT 0 COMMENT '1 every day, 2 one weekday, 3 days of the month',
  `cycle_type`    BIGINT       NOT NULL DEFAULT 0 COMMENT '1 or 3 single push, 2 repeating',
  `delay_time`    BIGINT       NOT NULL DEFAULT 0 COMMENT 'minutes',
  `push_date`     BIGINT       NOT NULL DEFAULT 0,
  `push_time`     VARCHAR(5)   NOT NULL DEFAULT '' COMMENT 'HH:MM, empty: any time',
  `interval_time` BIGINT       NOT NULL DEFAULT 0 COMMENT 'minutes',
  `push_limit`    BIGINT       NOT NULL DEFAULT 0,
  `template_id`   VARCHAR(128) NOT NULL DEFAULT '',
  `status`        BIGINT       NOT NULL DEFAULT 0,
  `created_at`    DATETIME(3)  NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated_at`    DATETIME(3)  NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  -- the type lookup and the due selection match all three keys
  KEY `idx_message_type_keys` (`sys_name`, `pasture_id`, `service_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS `message` (
  `id`          BIGINT      NOT NULL AUTO_INCREMENT,
  `service_id`  BIGINT      NOT NULL DEFAULT 0,
  `sys_name`    VARCHAR(64) NOT NULL DEFAULT '',
  `pasture_id`  BIGINT      NOT NULL DEFAULT 0,
  `msg_type_id` BIGINT      NOT NULL DEFAULT 0,
  `remind_type` BIGINT      NOT NULL DEFAULT 0,
  `msg_content` MEDIUMTEXT  NOT NULL,
  `target`      MEDIUMTEXT  NOT NULL COMMENT 'JSON array of openids',
  `created_at`  DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated_at`  DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `status`      TINYINT     NOT NULL DEFAULT 0 COMMENT '0 pending, 1 finished',
  `push_count`  BIGINT      NOT NULL DEFAULT 0,
  `push_limit`  BIGINT      NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  -- the due selection reads pending rows of one type's keys
  KEY `idx_message_due` (`status`, `sys_name`, `pasture_id`, `service_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Filled by the business systems' administration, read by the binding lookup.
CREATE TABLE IF NOT EXISTS `sys_pasture_url` (
  `id`       BIGINT        NOT NULL AUTO_INCREMENT,
  `sys_name` VARCHAR(64)   NOT NULL DEFAULT '',
  `pasture`  VARCHAR(64)   NOT NULL DEFAULT '',
  `url`      VARCHAR(1024) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  KEY `idx_sys_pasture_url_binding` (`sys_name`, `pasture`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS `user` (
  `openid` VARCHAR(128) NOT NULL,
  `phone`  VARCHAR(64)  NOT NULL DEFAULT '',
  PRIMARY KEY (`openid`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
